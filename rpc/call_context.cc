#include "rpc/call_context.h"

#include <algorithm>

#include "rpc/status_error.h"

namespace kelto::rpc {

void CallContext::TryCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_ == std::chrono::system_clock::time_point::max()) {
    cancelled_ = std::chrono::system_clock::now();
  }
  if (current_ != nullptr) current_->TryCancel();
}

namespace internal {

errors::Error Begin(CallContext& call) {
  // A second call would start with the first one's sends spent.
  if (call.begun_) {
    return FromStatus(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                   "a call context serves one call only"));
  }
  call.begun_ = true;
  return errors::OK();
}

Attempt::Attempt(CallContext& call)
    : call_(call), context_(new grpc::ClientContext) {
  ++call.sends_;
  for (const auto& [key, value] : call.metadata_) {
    context_->AddMetadata(key, value);
  }
  if (call.deadline_ != std::chrono::system_clock::time_point::max()) {
    context_->set_deadline(call.deadline_);
  }
  std::lock_guard<std::mutex> lock(call.mu_);
  call.current_ = context_;
  // The library cancels a call as it starts when its context was.
  if (call.cancelled_ != std::chrono::system_clock::time_point::max()) {
    context_->TryCancel();
  }
}

Attempt::~Attempt() {
  {
    std::lock_guard<std::mutex> lock(call_.mu_);
    if (call_.current_ == context_) call_.current_ = nullptr;
  }
  // A context given up stays for the library, which may still write to it;
  // the process ends with it in place.
  if (!given_up_) delete context_;
}

void Attempt::Cancel() {
  cancelled_ = std::min(cancelled_, std::chrono::system_clock::now());
  context_->TryCancel();
}

std::chrono::system_clock::time_point Attempt::WaitLimit() {
  std::chrono::system_clock::time_point end =
      std::min(call_.deadline_, cancelled_);
  {
    std::lock_guard<std::mutex> lock(call_.mu_);
    end = std::min(end, call_.cancelled_);
  }
  if (end == std::chrono::system_clock::time_point::max()) return end;
  return end + kLibraryGrace;
}

bool Attempt::SendAgain(const Ending& ended) {
  if (ended.Answered() || call_.sends_ >= kMaxSends) return false;
  const grpc::Status& status = ended.status;
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE ||
      (status.error_message() != "GOAWAY received" &&
       status.error_message() != "Received RST_STREAM with error code 7")) {
    return false;
  }
  if (!ended.headers_written) return true;
  if (call_.refused_) return false;
  call_.refused_ = true;
  return true;
}

}  // namespace internal

}  // namespace kelto::rpc
