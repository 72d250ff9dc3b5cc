#include "rpc/library_call.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kelto::rpc::internal {
namespace {

// A unary call run as a stream in both directions, which the server cannot
// tell from a unary call: the request is written with the initial
// metadata in one go (corked), so that whether that write went out tells
// whether the request did, and the reply is read until its end, so that a
// second message is seen rather than waited behind until the deadline.
class UnaryReactor final
    : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  UnaryReactor(grpc::ClientContext& context, grpc::ByteBuffer* reply)
      : context_(context), reply_(reply) {}

  void OnWriteDone(bool ok) override { ending_.sent = ok; }
  // The library passes false for a reply without headers of its own: a
  // trailers-only status, or one the transport made up for a refusal.
  void OnReadInitialMetadataDone(bool ok) override { ending_.headers = ok; }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (++ending_.messages == 1) {
      StartRead(&extra_);
      return;
    }
    context_.TryCancel();
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    ending_.status = status;
    done_ = true;
    ended_.notify_one();
  }

  Ending Run(const grpc::ByteBuffer& request) {
    StartWriteLast(&request, grpc::WriteOptions());
    StartRead(reply_);
    StartCall();
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait(lock, [this] { return done_; });
    return std::move(ending_);
  }

 private:
  grpc::ClientContext& context_;
  grpc::ByteBuffer* reply_;
  grpc::ByteBuffer extra_;
  // Each reaction sets a field of its own; `OnDone` comes after them all.
  Ending ending_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
};

// The tags of a stream's operations, one at a time on its own queue.
void* const kStarted = reinterpret_cast<void*>(1);
void* const kRead = reinterpret_cast<void*>(2);
void* const kFinished = reinterpret_cast<void*>(3);

}  // namespace

Ending UnaryAttempt(grpc::ChannelInterface& channel, const std::string& path,
                    grpc::ClientContext& context,
                    const grpc::ByteBuffer& request, grpc::ByteBuffer* reply) {
  grpc::internal::RpcMethod method(path.c_str(),
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  context.set_initial_metadata_corked(true);
  UnaryReactor reactor(context, reply);
  grpc::internal::ClientCallbackReaderWriterFactory<
      grpc::ByteBuffer, grpc::ByteBuffer>::Create(&channel, method, &context,
                                                  &reactor);
  return reactor.Run(request);
}

StreamAttempt::StreamAttempt(grpc::ChannelInterface& channel,
                             const std::string& path,
                             grpc::ClientContext& context,
                             const grpc::ByteBuffer& request)
    : context_(context) {
  grpc::internal::RpcMethod method(path.c_str(),
                                   grpc::internal::RpcMethod::SERVER_STREAMING);
  // The first operation writes the initial metadata and the request.
  reader_.reset(
      grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
          &channel, &queue_, method, &context, request, /*start=*/true,
          kStarted));
  sent_ = Await(kStarted);
}

StreamAttempt::~StreamAttempt() {
  if (!finished_) {
    context_.TryCancel();
    grpc::ByteBuffer dropped;
    while (Read(&dropped)) dropped.Clear();
    [[maybe_unused]] grpc::Status cancelled = Finish();
  }
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool StreamAttempt::Read(grpc::ByteBuffer* message) {
  reader_->Read(message, kRead);
  return Await(kRead);
}

grpc::Status StreamAttempt::Finish() {
  grpc::Status status;
  reader_->Finish(&status, kFinished);
  Await(kFinished);
  finished_ = true;
  return status;
}

bool StreamAttempt::Await(void* tag) {
  void* got = nullptr;
  bool ok = false;
  // One operation is under way at a time, so the next event is its own.
  while (queue_.Next(&got, &ok) && got != tag) {
  }
  return ok;
}

}  // namespace kelto::rpc::internal
