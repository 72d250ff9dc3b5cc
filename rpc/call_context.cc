#include "rpc/call_context.h"

#include <algorithm>

#include "rpc/status_error.h"

namespace kelto::rpc {

namespace {

// How often, at most, a wait on the library looks at the attempt's wait
// limit, which a cancellation from another thread can bring forward.
constexpr std::chrono::milliseconds kLimitTick{250};

using SteadyTime = std::chrono::steady_clock::time_point;
constexpr SteadyTime kNever = SteadyTime::max();

}  // namespace

void CallContext::set_deadline(std::chrono::system_clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline == std::chrono::system_clock::time_point::max()) {
    steady_deadline_ = kNever;
    return;
  }
  const auto left = deadline - std::chrono::system_clock::now();
  const SteadyTime now = std::chrono::steady_clock::now();
  // Far off, or past: as far as the steady clock goes, or now.
  if (left > kNever - now) {
    steady_deadline_ = kNever;
  } else {
    steady_deadline_ =
        now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::max(left, decltype(left)::zero()));
  }
}

void CallContext::WatchForStalls(std::chrono::milliseconds limit,
                                 StallClock now) {
  stall_limit_ = limit;
  if (now) {
    stall_clock_ = std::move(now);
  } else {
    stall_clock_ = [](StallReading) {
      return std::chrono::steady_clock::now();
    };
  }
  last_progress_ = stall_clock_(StallReading::kProgress);
}

void CallContext::Progress() {
  if (stall_clock_) last_progress_ = stall_clock_(StallReading::kProgress);
}

void CallContext::LookForStall() {
  if (!stall_clock_ || stalled_) return;
  if (stall_clock_(StallReading::kLook) - last_progress_ < stall_limit_) {
    return;
  }
  stalled_ = true;
  TryCancel();
}

void CallContext::TryCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_ == kNever) cancelled_ = std::chrono::steady_clock::now();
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
  if (call.cancelled_ != kNever) context_->TryCancel();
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
  cancelled_ = std::min(cancelled_, std::chrono::steady_clock::now());
  context_->TryCancel();
}

std::chrono::steady_clock::time_point Attempt::WaitLimit() {
  SteadyTime end = std::min(call_.steady_deadline_, cancelled_);
  {
    std::lock_guard<std::mutex> lock(call_.mu_);
    end = std::min(end, call_.cancelled_);
  }
  if (end == kNever || end > kNever - kLibraryGrace) return kNever;
  return end + kLibraryGrace;
}

bool Attempt::PastDeadline() const {
  return std::chrono::steady_clock::now() >= call_.steady_deadline_;
}

std::chrono::milliseconds Attempt::LookInterval() const {
  return std::min(kLimitTick, call_.stall_limit_);
}

bool Attempt::SendAgain(const Ending& ended) {
  if (ended.Answered() || call_.sends_ >= kMaxSends) return false;
  const grpc::Status& status = ended.status;
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  // Nothing of it reached the server: it met a connection that went away or
  // closed before the call's turn on it, whatever the words. One that met
  // none, where the channel cannot connect, would meet none again.
  if (!ended.headers_written) {
    return ended.transport_ended || !ended.channel_failing;
  }
  if (status.error_message() != "GOAWAY received" &&
      status.error_message() != "Received RST_STREAM with error code 7") {
    return false;
  }
  if (call_.refused_) return false;
  call_.refused_ = true;
  return true;
}

}  // namespace internal

}  // namespace kelto::rpc
