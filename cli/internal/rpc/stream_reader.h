// Reading a server stream to its end.
//
//   auto stream = rpc::OpenStream(*stub, &Objects::Stub::GetObject, context,
//                                 request);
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
// that nobody reads. A request with a text that is not UTF-8 is not sent;
// a message that did not decode for that reason ends the stream with an
// error naming the field rather than as a normal end (message_check.h).
#ifndef KELTO_CLI_INTERNAL_RPC_STREAM_READER_H_
#define KELTO_CLI_INTERNAL_RPC_STREAM_READER_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/errors/error.h"
#include "cli/internal/rpc/message_check.h"
#include "cli/internal/rpc/status_error.h"

namespace kelto::rpc {

// The client side of one server-streaming call.
template <typename Message>
class StreamReader {
 public:
  // Reads from `reader`, whose call runs under `context`. `owned_context`,
  // when given, is the same context and lives as long as the reader;
  // otherwise the caller keeps `context` alive until the reader is gone.
  StreamReader(std::unique_ptr<grpc::ClientContext> owned_context,
               grpc::ClientContext* context,
               std::unique_ptr<grpc::ClientReaderInterface<Message>> reader)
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
  // call failed returns its `StatusError`. Once the stream has ended, every
  // further call returns the same result.
  errors::Result<bool> Next(Message* message) {
    if (finished_) return Ended();
    message->Clear();
    if (reader_->Read(message)) return true;
    // A failed read leaves what it decoded of the message behind.
    errors::Error undecoded = internal::CheckReply(*message);
    message->Clear();
    if (!undecoded.ok()) {
      // The server may still be sending; nobody reads the rest.
      Cancel();
      final_ = std::move(undecoded);
      return Ended();
    }
    final_ = FromStatus(reader_->Finish());
    finished_ = true;
    return Ended();
  }

  // Abandons the stream: cancels the call, drops whatever is still in
  // flight and collects the status. Does nothing once the stream has ended.
  void Cancel() {
    if (finished_ || reader_ == nullptr) return;
    context_->TryCancel();
    Message discarded;
    while (reader_->Read(&discarded)) {
    }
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
  std::unique_ptr<grpc::ClientReaderInterface<Message>> reader_;
  bool finished_ = false;
  errors::Error final_;
};

namespace internal {
template <typename Message>
Message MessageOf(grpc::ClientReaderInterface<Message>*);
}  // namespace internal

// Opens the server stream `method` of `stub` with `request` under
// `context`, which must outlive the returned reader. Opening never fails by
// itself: a refused call, or a request that is not sent, reports its error
// from the first `Next`.
template <typename Stub, typename StubBase, typename Request, typename Reader>
auto OpenStream(Stub& stub,
                std::unique_ptr<Reader> (StubBase::*method)(
                    grpc::ClientContext*, const Request&),
                grpc::ClientContext& context,
                const std::type_identity_t<Request>& request) {
  static_assert(std::is_base_of_v<StubBase, Stub>,
                "the method must belong to the stub");
  using Message = decltype(internal::MessageOf(std::declval<Reader*>()));
  if (errors::Error e = internal::CheckRequest(request); !e.ok()) {
    return StreamReader<Message>::Failed(nullptr, std::move(e));
  }
  return StreamReader<Message>(nullptr, &context,
                               (stub.*method)(&context, request));
}

// As above, the reader owning `context`.
template <typename Stub, typename StubBase, typename Request, typename Reader>
auto OpenStream(Stub& stub,
                std::unique_ptr<Reader> (StubBase::*method)(
                    grpc::ClientContext*, const Request&),
                std::unique_ptr<grpc::ClientContext> context,
                const std::type_identity_t<Request>& request) {
  static_assert(std::is_base_of_v<StubBase, Stub>,
                "the method must belong to the stub");
  using Message = decltype(internal::MessageOf(std::declval<Reader*>()));
  if (errors::Error e = internal::CheckRequest(request); !e.ok()) {
    return StreamReader<Message>::Failed(std::move(context), std::move(e));
  }
  grpc::ClientContext* raw = context.get();
  auto reader = (stub.*method)(raw, request);
  return StreamReader<Message>(std::move(context), raw, std::move(reader));
}

}  // namespace kelto::rpc

#endif  // KELTO_CLI_INTERNAL_RPC_STREAM_READER_H_
