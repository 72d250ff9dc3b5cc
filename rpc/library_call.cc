#include "rpc/library_call.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace kelto::rpc::internal {
namespace {

void* TagOf(int op) { return reinterpret_cast<void*>(op + 1); }
int OpOf(void* tag) {
  return static_cast<int>(reinterpret_cast<intptr_t>(tag)) - 1;
}

// Whether the reply of `call`, whose headers were read, was a status alone.
// The library tells it through its callback interface only, from the call
// itself.
bool TrailersOnly(grpc::ClientContext& context) {
  static const grpc::ClientUnaryReactor* const kReader =
      new grpc::ClientUnaryReactor;
  return kReader->InternalTrailersOnly(context.c_call());
}

}  // namespace

struct LibraryCall::Flight {
  grpc::CompletionQueue queue;
  std::unique_ptr<
      grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
      call;
  // What the read under way receives into.
  grpc::ByteBuffer received;
  grpc::Status status;
};

LibraryCall::LibraryCall(grpc::ChannelInterface& channel,
                         const std::string& path, Attempt& attempt,
                         const grpc::ByteBuffer& request)
    : channel_(channel),
      attempt_(attempt),
      flight_(std::make_unique<Flight>()) {
  grpc::internal::RpcMethod method(path.c_str(),
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  flight_->call.reset(
      grpc::internal::ClientAsyncReaderWriterFactory<
          grpc::ByteBuffer, grpc::ByteBuffer>::Create(&channel, &flight_->queue,
                                                      method,
                                                      &attempt.context(),
                                                      /*start=*/false,
                                                      nullptr));
  // The headers alone, so that whether they were written is their own
  // operation's result.
  flight_->call->StartCall(TagOf(kStarted));
  flight_->call->ReadInitialMetadata(TagOf(kHeaders));
  // A read under way from the start, as the transport's sign of a
  // refusal (`Ending::transport_ended`) is given to a read.
  flight_->call->Read(&flight_->received, TagOf(kRead));
  pending_ = (1u << kStarted) | (1u << kHeaders) | (1u << kRead);
  ending_.headers_written = Await(kStarted);
  // The request, copied as it is written, goes out once its headers did;
  // its operation is the headers' one, free again only now.
  if (ending_.headers_written) {
    flight_->call->WriteLast(request, grpc::WriteOptions(), TagOf(kWritten));
    pending_ |= 1u << kWritten;
  }
}

LibraryCall::~LibraryCall() {
  if (flight_ != nullptr && !finished_) {
    attempt_.Cancel();
    grpc::ByteBuffer dropped;
    while (Read(&dropped)) dropped.Clear();
    Finish();
  }
  for (int op = 0; op < kOps && flight_ != nullptr; ++op) {
    if (pending_ & (1u << op)) Await(static_cast<Op>(op));
  }
  if (flight_ == nullptr) return;
  // Nothing is under way any more, so the queue ends at once.
  flight_->queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (flight_->queue.Next(&tag, &ok)) {
  }
}

bool LibraryCall::Read(grpc::ByteBuffer* message) {
  if (flight_ == nullptr) return false;
  if (!(pending_ & (1u << kRead))) {
    flight_->call->Read(&flight_->received, TagOf(kRead));
    pending_ |= 1u << kRead;
  }
  if (!Await(kRead)) return false;
  ++ending_.messages;
  message->Swap(&flight_->received);
  flight_->received.Clear();
  return true;
}

Ending LibraryCall::Finish() {
  finished_ = true;
  if (flight_ != nullptr) {
    flight_->call->Finish(&flight_->status, TagOf(kFinished));
    pending_ |= 1u << kFinished;
    if (Await(kFinished)) {
      // Its headers' read has ended by now, or the call is given up.
      if (pending_ & (1u << kHeaders)) Await(kHeaders);
    }
  }
  if (flight_ != nullptr) {
    ending_.status = flight_->status;
    ending_.transport_ended =
        grpc_call_failed_before_recv_message(attempt_.context().c_call()) != 0;
    ending_.channel_failing = channel_.GetState(/*try_to_connect=*/false) ==
                              GRPC_CHANNEL_TRANSIENT_FAILURE;
  }
  return ending_;
}

bool LibraryCall::Await(Op op) {
  const unsigned bit = 1u << op;
  while (flight_ != nullptr && !(done_ & bit)) {
    const auto limit = attempt_.WaitLimit();
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) {
      GiveUp();
      break;
    }
    void* tag = nullptr;
    bool ok = false;
    // The library takes the time to wake on its own monotonic clock, so a
    // wall clock stepped meanwhile moves neither.
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        limit - now, attempt_.LookInterval());
    const gpr_timespec wake = gpr_time_add(
        gpr_now(GPR_CLOCK_MONOTONIC),
        gpr_time_from_nanos(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(),
            GPR_TIMESPAN));
    if (flight_->queue.AsyncNext(&tag, &ok, wake) ==
        grpc::CompletionQueue::GOT_EVENT) {
      Collect(static_cast<Op>(OpOf(tag)), ok);
    }
    attempt_.Look();
  }
  if (!(done_ & bit)) return false;
  done_ &= ~bit;
  return (ok_ & bit) != 0;
}

void LibraryCall::Collect(Op op, bool ok) {
  const unsigned bit = 1u << op;
  pending_ &= ~bit;
  done_ |= bit;
  ok_ = ok ? (ok_ | bit) : (ok_ & ~bit);
  if (op == kHeaders) {
    ending_.reply_headers = ok;
    ending_.trailers_only = ok && TrailersOnly(attempt_.context());
  }
}

void LibraryCall::GiveUp() {
  attempt_.Cancel();
  const bool late = attempt_.PastDeadline();
  ending_.status = grpc::Status(
      late ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
      fmt::format("the gRPC library did not end the call within {} of its {}",
                  kLibraryGrace, late ? "deadline" : "cancellation"));
  // The library may still complete what is under way, into the queue, the
  // call and the context: they stay for it.
  attempt_.GiveUp();
  [[maybe_unused]] Flight* kept = flight_.release();
}

Ending UnaryAttempt(grpc::ChannelInterface& channel, const std::string& path,
                    Attempt& attempt, const grpc::ByteBuffer& request,
                    grpc::ByteBuffer* reply) {
  LibraryCall call(channel, path, attempt, request);
  if (call.Read(reply)) {
    grpc::ByteBuffer extra;
    if (call.Read(&extra)) attempt.Cancel();
  }
  return call.Finish();
}

}  // namespace kelto::rpc::internal
