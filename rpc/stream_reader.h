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
// A call that the server did not take is sent again, once, before its
// first message (call_context.h), so the caller sees one stream either
// way.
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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"
#include "rpc/call_context.h"
#include "rpc/message_check.h"
#include "rpc/method.h"
#include "rpc/status_error.h"

namespace kelto::rpc {

// The client side of one server-streaming call.
template <typename Message>
class StreamReader {
 public:
  // Starts the library's reader of one attempt of the call under the
  // attempt's `context`.
  using Opener = std::function<
      std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>>(
          grpc::ClientContext* context)>;

  // Reads the call that `open` starts, under `context`, and starts its
  // first attempt now. `owned_context`, when given, is the same context
  // and lives as long as the reader; otherwise the caller keeps `context`
  // alive until the reader is gone.
  StreamReader(std::unique_ptr<CallContext> owned_context, CallContext* context,
               Opener open)
      : owned_context_(std::move(owned_context)),
        context_(context),
        open_(std::move(open)) {
    Start();
  }

  // A stream that was never opened and ends with `failure`.
  static StreamReader Failed(std::unique_ptr<CallContext> owned_context,
                             errors::Error failure) {
    StreamReader reader(std::move(owned_context));
    reader.finished_ = true;
    reader.final_ = std::move(failure);
    return reader;
  }

  StreamReader(StreamReader&& other) noexcept { *this = std::move(other); }
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      Cancel();
      reader_.reset();
      attempt_ = std::move(other.attempt_);
      owned_context_ = std::move(other.owned_context_);
      context_ = std::exchange(other.context_, nullptr);
      open_ = std::move(other.open_);
      reader_ = std::move(other.reader_);
      received_ = other.received_;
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
    while (!reader_->Read(&bytes_)) {
      grpc::Status status = reader_->Finish();
      if (attempt_->SendAgain(status, received_)) {
        Start();
        continue;
      }
      final_ = FromStatus(status);
      finished_ = true;
      return Ended();
    }
    received_ = true;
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

  // Whether the call, once it has ended, went onto a connection: a stream
  // that never did (nothing listens, or its request was never sent)
  // failed to start, and every failure after that is the stream's.
  bool Started() const {
    return received_ ||
           (attempt_ != nullptr && attempt_->OnConnection(Code(final_)));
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
  explicit StreamReader(std::unique_ptr<CallContext> owned_context = nullptr)
      : owned_context_(std::move(owned_context)) {}

  // Starts the next attempt, the library's reader of the last one gone
  // before its context.
  void Start() {
    reader_.reset();
    attempt_.reset();
    attempt_ = std::make_unique<internal::Attempt>(*context_);
    reader_ = open_(&attempt_->context());
  }

  errors::Result<bool> Ended() const {
    if (final_.ok()) return false;
    return final_;
  }

  // Declared in the order they must outlive each other: the reader goes
  // first, then its attempt's context, then the call's.
  std::unique_ptr<CallContext> owned_context_;
  CallContext* context_ = nullptr;
  Opener open_;
  std::unique_ptr<internal::Attempt> attempt_;
  std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>> reader_;
  // Whether any message arrived: from then on the call is the server's.
  bool received_ = false;
  // The message as received, kept for the next one.
  grpc::ByteBuffer bytes_;
  bool finished_ = false;
  errors::Error final_;
};

namespace internal {

// Starts `method` on `channel` with `request` for each attempt, its
// messages read as bytes. Fails as `Encode` does.
template <typename Request, typename Response>
errors::Result<typename StreamReader<Response>::Opener> MakeOpener(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method, const Request& request) {
  ASSIGN_OR_RETURN(grpc::ByteBuffer sent, Encode(request));
  return typename StreamReader<Response>::Opener(
      [&channel, path = method.path(),
       sent = std::move(sent)](grpc::ClientContext* context) {
        grpc::internal::RpcMethod rpc(
            path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
        return std::unique_ptr<grpc::ClientReaderInterface<grpc::ByteBuffer>>(
            grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
                &channel, rpc, context, sent));
      });
}

}  // namespace internal

// Opens `method` on `channel` with `request` under `context`, which must
// outlive the returned reader. Opening never fails by itself: a refused
// call, or a request that is not sent, reports its error from the first
// `Next`.
template <typename Request, typename Response>
StreamReader<Response> OpenStream(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method, CallContext& context,
    const std::type_identity_t<Request>& request) {
  auto open = internal::MakeOpener(channel, method, request);
  if (!open.ok()) return StreamReader<Response>::Failed(nullptr, open.error());
  return StreamReader<Response>(nullptr, &context, std::move(*open));
}

// As above, the reader owning `context`.
template <typename Request, typename Response>
StreamReader<Response> OpenStream(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method,
    std::unique_ptr<CallContext> context,
    const std::type_identity_t<Request>& request) {
  auto open = internal::MakeOpener(channel, method, request);
  if (!open.ok()) {
    return StreamReader<Response>::Failed(std::move(context), open.error());
  }
  CallContext* raw = context.get();
  return StreamReader<Response>(std::move(context), raw, std::move(*open));
}

}  // namespace kelto::rpc

#endif  // KELTO_RPC_STREAM_READER_H_
