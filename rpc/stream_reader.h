// Reading a server stream to its end.
//
//   auto stream = rpc::OpenStream(
//       channel, KELTO_RPC_METHOD(Objects, GetObject), context, request);
//   ObjectChunk chunk;
//   while (true) {
//     ASSIGN_OR_RETURN(bool more, stream.Next(&chunk));
//     if (!more) break;
//     ... chunk.data() ...
//   }
//
// `Next` yields the messages in arrival order, then the normal end of the
// stream (false) or the call's status as a `StatusError`. The stream's
// status is collected exactly once. A stream dropped before its end is
// cancelled, so neither the server nor the destructor waits for messages
// that nobody reads. A request with a text that is not UTF-8 is not sent.
//
// The stream's messages arrive as bytes and are decoded here: a message
// that does not decode (cut short, damaged on the way, a text that is not
// UTF-8) ends the stream with an error of its own ("decoding the reply:
// ..."), never as its normal end, and the rest of the call is cancelled.
#ifndef KELTO_RPC_STREAM_READER_H_
#define KELTO_RPC_STREAM_READER_H_

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"
#include "rpc/message_check.h"
#include "rpc/method.h"
#include "rpc/status_error.h"

namespace kelto::rpc {

// The client side of one server-streaming call.
template <typename Message>
class StreamReader {
 public:
  // Reads from `reader`, whose call runs under `context`. `owned_context`,
  // when given, is the same context and lives as long as the reader;
  // otherwise the caller keeps `context` alive until the reader is gone.
  StreamReader(
      std::unique_ptr<grpc::ClientContext> owned_context,
      grpc::ClientContext* context,
      std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> reader)
      : owned_context_(std::move(owned_context)),
        context_(context),
        reader_(std::move(reader)) {}

  // A stream that was never opened and ends with `failure`.
  static StreamReader Failed(std::unique_ptr<grpc::ClientContext> owned_context,
                             errors::Error failure) {
    StreamReader reader(std::move(owned_context), nullptr, nullptr);
    reader.finished_ = true;
    reader.final_ = std::move(failure);
    return reader;
  }

  StreamReader(StreamReader&& other) noexcept { *this = std::move(other); }
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      Cancel();
      owned_context_ = std::move(other.owned_context_);
      context_ = std::exchange(other.context_, nullptr);
      reader_ = std::move(other.reader_);
      finished_ = std::exchange(other.finished_, true);
      final_ = std::move(other.final_);
    }
    return *this;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Cancels the call if it has not ended yet.
  ~StreamReader() { Cancel(); }

  // Receives the next message into `*message` (replacing its content) and
  // returns true; at the normal end of the stream returns false; when the
  // call failed returns its `StatusError`, and when a message did not
  // decode, the decoding error. Once the stream has ended, every further
  // call returns the same result.
  errors::Result<bool> Next(Message* message) {
    if (finished_) return Ended();
    message->Clear();
    if (!reader_->Read(&bytes_)) {
      final_ = FromStatus(reader_->Finish());
      finished_ = true;
      return Ended();
    }
    if (errors::Error undecoded = internal::Decode(&bytes_, message);
        !undecoded.ok()) {
      message->Clear();
      // The server may still be sending; nobody reads the rest.
      Cancel();
      final_ = std::move(undecoded);
      return Ended();
    }
    return true;
  }

  // Abandons the stream: cancels the call, drops whatever is still in
  // flight and collects the status. Does nothing once the stream has ended.
  void Cancel() {
    if (finished_ || reader_ == nullptr) return;
    context_->TryCancel();
    while (reader_->Read(&bytes_)) bytes_.Clear();
    final_ = FromStatus(reader_->Finish());
    finished_ = true;
  }

 private:
  errors::Result<bool> Ended() const {
    if (final_.ok()) return false;
    return final_;
  }

  std::unique_ptr<grpc::ClientContext> owned_context_;
  grpc::ClientContext* context_ = nullptr;
  std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> reader_;
  // The message as received, kept for the next one.
  grpc::ByteBuffer bytes_;
  bool finished_ = false;
  errors::Error final_;
};

namespace internal {

// The library's reader of `method` on `channel`, its messages as bytes.
template <typename Request, typename Response>
std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> OpenRaw(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method, grpc::ClientContext* context,
    const Request& request) {
  grpc::internal::RpcMethod rpc(method.path().c_str(),
                                grpc::internal::RpcMethod::SERVER_STREAMING);
  return std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          &channel, rpc, context, request));
}

}  // namespace internal

// Opens `method` on `channel` with `request` under `context`, which must
// outlive the returned reader. Opening never fails by itself: a refused
// call, or a request that is not sent, reports its error from the first
// `Next`.
template <typename Request, typename Response>
StreamReader<Response> OpenStream(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method, grpc::ClientContext& context,
    const std::type_identity_t<Request>& request) {
  if (errors::Error e = internal::CheckRequest(request); !e.ok()) {
    return StreamReader<Response>::Failed(nullptr, std::move(e));
  }
  return StreamReader<Response>(
      nullptr, &context, internal::OpenRaw(channel, method, &context, request));
}

// As above, the reader owning `context`.
template <typename Request, typename Response>
StreamReader<Response> OpenStream(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method,
    std::unique_ptr<grpc::ClientContext> context,
    const std::type_identity_t<Request>& request) {
  if (errors::Error e = internal::CheckRequest(request); !e.ok()) {
    return StreamReader<Response>::Failed(std::move(context), std::move(e));
  }
  grpc::ClientContext* raw = context.get();
  auto reader = internal::OpenRaw(channel, method, raw, request);
  return StreamReader<Response>(std::move(context), raw, std::move(reader));
}

}  // namespace kelto::rpc

#endif  // KELTO_RPC_STREAM_READER_H_
