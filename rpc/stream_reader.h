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
// A call that the server did not take is sent again before its first
// message (call_context.h), so the caller sees one stream either way; one
// whose reply headers came is the server's and is never sent again.
//
// The stream's messages arrive as bytes and are decoded here: a message
// that does not decode (cut short, damaged on the way, a text that is not
// UTF-8) ends the stream with an error of its own ("decoding the reply:
// ..."), never as its normal end, and the rest of the call is cancelled.
#ifndef KELTO_RPC_STREAM_READER_H_
#define KELTO_RPC_STREAM_READER_H_

#include <google/protobuf/message.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"
#include "rpc/call_context.h"
#include "rpc/library_call.h"
#include "rpc/message_check.h"
#include "rpc/method.h"
#include "rpc/status_error.h"

namespace kelto::rpc {

// What starts each attempt of a stream: its method and request, on the
// channel that carries it.
struct StreamStart {
  grpc::ChannelInterface* channel = nullptr;
  std::string path;
  grpc::ByteBuffer request;
};

// The client side of one server-streaming call.
template <typename Message>
class StreamReader {
 public:
  // Reads the call that `start` starts, under `context`, and starts its
  // first attempt now. `owned_context`, when given, is the same context
  // and lives as long as the reader; otherwise the caller keeps `context`
  // alive until the reader is gone.
  StreamReader(std::unique_ptr<CallContext> owned_context, CallContext* context,
               StreamStart start)
      : owned_context_(std::move(owned_context)),
        context_(context),
        start_(std::move(start)) {
    if (errors::Error reused = internal::Begin(*context_); !reused.ok()) {
      finished_ = true;
      final_ = std::move(reused);
      return;
    }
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
      call_.reset();
      attempt_ = std::move(other.attempt_);
      owned_context_ = std::move(other.owned_context_);
      context_ = std::exchange(other.context_, nullptr);
      start_ = std::move(other.start_);
      call_ = std::move(other.call_);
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
    while (!call_->Read(&bytes_)) {
      const internal::Ending ended = call_->Finish();
      if (attempt_->SendAgain(ended)) {
        Start();
        continue;
      }
      final_ = FromStatus(ended.status);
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

  // Whether the call was started: its headers were written to a
  // connection, so that every failure from then on is the stream's. A
  // stream that found no connection, or whose request was never sent (not
  // UTF-8), was not.
  bool Started() const {
    return received_ || (call_ != nullptr && call_->headers_written());
  }

  // Abandons the stream: cancels the call, drops whatever is still in
  // flight and collects the status. Does nothing once the stream has ended.
  void Cancel() {
    if (finished_ || call_ == nullptr) return;
    context_->TryCancel();
    while (call_->Read(&bytes_)) bytes_.Clear();
    final_ = FromStatus(call_->Finish().status);
    finished_ = true;
  }

 private:
  explicit StreamReader(std::unique_ptr<CallContext> owned_context = nullptr)
      : owned_context_(std::move(owned_context)) {}

  // Starts the next attempt, the library's call of the last one gone
  // before its context.
  void Start() {
    call_.reset();
    attempt_.reset();
    attempt_ = std::make_unique<internal::Attempt>(*context_);
    call_ = std::make_unique<internal::LibraryCall>(
        *start_.channel, start_.path, *attempt_, start_.request);
  }

  errors::Result<bool> Ended() const {
    if (final_.ok()) return false;
    return final_;
  }

  // Declared in the order they must outlive each other: the library's call
  // goes first, then its attempt's context, then the call's.
  std::unique_ptr<CallContext> owned_context_;
  CallContext* context_ = nullptr;
  StreamStart start_;
  std::unique_ptr<internal::Attempt> attempt_;
  std::unique_ptr<internal::LibraryCall> call_;
  // Whether any message arrived: from then on the call is the server's.
  bool received_ = false;
  // The message as received, kept for the next one.
  grpc::ByteBuffer bytes_;
  bool finished_ = false;
  errors::Error final_;
};

namespace internal {

// What starts `method` on `channel` with `request`. Fails as `Encode`
// does.
template <typename Request, typename Response>
errors::Result<StreamStart> MakeStart(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method, const Request& request) {
  ASSIGN_OR_RETURN(grpc::ByteBuffer sent, Encode(request));
  return StreamStart{&channel, method.path(), std::move(sent)};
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
  auto start = internal::MakeStart(channel, method, request);
  if (!start.ok()) {
    return StreamReader<Response>::Failed(nullptr, start.error());
  }
  return StreamReader<Response>(nullptr, &context, std::move(*start));
}

// As above, the reader owning `context`.
template <typename Request, typename Response>
StreamReader<Response> OpenStream(
    grpc::ChannelInterface& channel,
    const StreamMethod<Request, Response>& method,
    std::unique_ptr<CallContext> context,
    const std::type_identity_t<Request>& request) {
  auto start = internal::MakeStart(channel, method, request);
  if (!start.ok()) {
    return StreamReader<Response>::Failed(std::move(context), start.error());
  }
  CallContext* raw = context.get();
  return StreamReader<Response>(std::move(context), raw, std::move(*start));
}

}  // namespace kelto::rpc

#endif  // KELTO_RPC_STREAM_READER_H_
