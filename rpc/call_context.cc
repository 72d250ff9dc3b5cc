#include "rpc/call_context.h"

#include <grpc/grpc.h>

#include <initializer_list>

namespace kelto::rpc {

void CallContext::TryCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (current_ != nullptr) current_->TryCancel();
}

namespace internal {

Attempt::Attempt(CallContext& call) : call_(call) {
  ++call.attempts_;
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

bool Attempt::SendAgain(const grpc::Status& status, bool received) {
  if (received || call_.attempts_ >= kAttempts) return false;
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE ||
      (status.error_message() != "GOAWAY received" &&
       status.error_message() != "Received RST_STREAM with error code 7")) {
    return false;
  }
  // Reading the reply asked for its headers, so the library has them, if
  // only as none.
  if (!context_.GetServerInitialMetadata().empty()) return false;
  return grpc_call_failed_before_recv_message(context_.c_call()) != 0 ||
         !OnConnection(status.error_code());
}

bool Attempt::OnConnection(grpc::StatusCode end) const {
  return end != grpc::StatusCode::UNAVAILABLE ||
         internal::OnConnection(context_.peer());
}

bool OnConnection(std::string_view peer) {
  for (std::string_view scheme :
       {"ipv4:", "ipv6:", "unix:", "unix-abstract:", "vsock:"}) {
    if (peer.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace internal

}  // namespace kelto::rpc
