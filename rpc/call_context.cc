#include "rpc/call_context.h"

namespace kelto::rpc {

void CallContext::TryCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (current_ != nullptr) current_->TryCancel();
}

namespace internal {

Attempt::Attempt(CallContext& call) : call_(call) {
  for (const auto& [key, value] : call.metadata_) {
    context_.AddMetadata(key, value);
  }
  if (call.deadline_ != std::chrono::system_clock::time_point::max()) {
    context_.set_deadline(call.deadline_);
  }
  std::lock_guard<std::mutex> lock(call.mu_);
  call.current_ = &context_;
  // The library cancels a call as it starts when its context was.
  if (call.cancelled_) context_.TryCancel();
}

Attempt::~Attempt() {
  std::lock_guard<std::mutex> lock(call_.mu_);
  if (call_.current_ == &context_) call_.current_ = nullptr;
}

}  // namespace internal

}  // namespace kelto::rpc
