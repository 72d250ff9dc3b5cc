#include "rpc/call_context.h"

#include <algorithm>
#include <thread>

namespace kelto::rpc {

void PauseBeforeAttempt(int attempt,
                        std::chrono::system_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Before the second attempt, the third, and so on.
  static constexpr milliseconds kPauses[] = {
      milliseconds(0), milliseconds(10), milliseconds(100), milliseconds(1000)};
  const milliseconds pause =
      kPauses[std::clamp<size_t>(attempt - 2, 0, std::size(kPauses) - 1)];
  const auto now = std::chrono::system_clock::now();
  if (pause.count() == 0 || now >= deadline) return;
  std::this_thread::sleep_for(
      std::min<std::chrono::system_clock::duration>(pause, deadline - now));
}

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
