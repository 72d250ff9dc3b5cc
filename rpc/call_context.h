// The context of one call, whichever attempt of it is under way.
//
//   rpc::CallContext context;
//   context.AddMetadata("authorization", token);
//   ASSIGN_OR_RETURN(Tag tag, rpc::Call(channel, method, context, request));
//
// A call that the server never took is sent again (see `NotTaken`), and
// each attempt needs a library context of its own: one serves a single
// call. A `CallContext` holds what every attempt carries, its metadata and
// its deadline, and cancels the call from any thread, reaching the attempt
// under way and any later one.
#ifndef KELTO_RPC_CALL_CONTEXT_H_
#define KELTO_RPC_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelto::rpc {

namespace internal {
class Attempt;
}  // namespace internal

class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Adds one metadata entry to every attempt started afterwards.
  void AddMetadata(std::string key, std::string value) {
    metadata_.emplace_back(std::move(key), std::move(value));
  }
  // The time by which the call, all its attempts together, must be done.
  void set_deadline(std::chrono::system_clock::time_point deadline) {
    deadline_ = deadline;
  }
  std::chrono::system_clock::time_point deadline() const { return deadline_; }

  // Cancels the call: the attempt under way, and every later one as it
  // starts. Safe from any thread, at any time while the context lives.
  void TryCancel();

 private:
  friend class internal::Attempt;

  std::vector<std::pair<std::string, std::string>> metadata_;
  std::chrono::system_clock::time_point deadline_ =
      std::chrono::system_clock::time_point::max();

  std::mutex mu_;
  // The library context of the attempt under way; null between attempts.
  grpc::ClientContext* current_ = nullptr;
  bool cancelled_ = false;
};

// How many times in all a call is sent when the server takes none of them,
// each attempt at once after the one before.
inline constexpr int kAttempts = 5;

// Whether a call that ended with `status` before any message of its reply
// arrived was never taken by the server, so that sending it again cannot
// run it twice: HTTP/2 says that a stream above the last one a GOAWAY names
// as taken, and a stream reset with REFUSED_STREAM, were not processed.
// The library tells both apart from every other end only by these texts of
// its transport (its own retries are off, see channel_args.h); a test pins
// them. A call that the server took and then lost ("Socket closed", among
// others) is not among them.
inline bool NotTaken(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         (status.error_message() == "GOAWAY received" ||
          status.error_message() == "Received RST_STREAM with error code 7");
}

namespace internal {

// One attempt of a call: a library context with the call's metadata and
// deadline, reached by `CallContext::TryCancel` while it lives.
class Attempt {
 public:
  explicit Attempt(CallContext& call);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  grpc::ClientContext& context() { return context_; }

 private:
  CallContext& call_;
  grpc::ClientContext context_;
};

}  // namespace internal

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CALL_CONTEXT_H_
