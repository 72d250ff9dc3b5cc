// The context of one call, whichever attempt of it is under way.
//
//   rpc::CallContext context;
//   context.AddMetadata("authorization", token);
//   ASSIGN_OR_RETURN(Tag tag, rpc::Call(channel, method, context, request));
//
// A call that the server never took is sent again (see
// `internal::Attempt::SendAgain`), and each attempt needs a library context
// of its own: one serves a single call. A `CallContext` holds what every
// attempt carries, its metadata and its deadline, counts the attempts, and
// cancels the call from any thread, reaching the attempt under way and any
// later one. It serves one call: a second call under it fails at once.
#ifndef KELTO_RPC_CALL_CONTEXT_H_
#define KELTO_RPC_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace kelto::rpc {

class CallContext;

namespace internal {
class Attempt;
errors::Error Begin(CallContext& call);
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
  friend errors::Error internal::Begin(CallContext& call);

  std::vector<std::pair<std::string, std::string>> metadata_;
  std::chrono::system_clock::time_point deadline_ =
      std::chrono::system_clock::time_point::max();
  // On the call's own thread: whether a call began under this context, how
  // many times it went out, and whether a transport refused it once.
  bool begun_ = false;
  int sends_ = 0;
  bool refused_ = false;

  std::mutex mu_;
  // The library context of the attempt under way; null between attempts.
  grpc::ClientContext* current_ = nullptr;
  bool cancelled_ = false;
};

// How many times in all a call goes out at most. Only a call whose request
// never went out goes out more than twice: the server saw none of its
// attempts but the last (`internal::Attempt::SendAgain`). On a starved
// machine, against a server that ends its connections young, a call can
// meet a draining connection again and again for seconds, each attempt
// waiting for the next connection; the bound is there for a server that
// never lets a call onto one.
inline constexpr int kMaxSends = 100;

namespace internal {

// Begins a call under `call`; fails with FailedPrecondition, sending
// nothing, when `call` served a call before.
errors::Error Begin(CallContext& call);

// How one attempt of a call ended, as the library reports it.
struct Ending {
  grpc::Status status;
  // Whether the request went out whole: the library wrote it to a
  // connection. Not for a call that found no connection, or that met one
  // whose drain the library had learnt of before the call went onto it.
  bool sent = false;
  // Whether reply headers came: the server took the call.
  bool headers = false;
  // How many messages of the reply came.
  int messages = 0;
};

// One attempt of a call: a library context with the call's metadata and
// deadline, reached by `CallContext::TryCancel` while it lives.
class Attempt {
 public:
  explicit Attempt(CallContext& call);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  grpc::ClientContext& context() { return context_; }

  // Whether the call goes out again after this attempt `ended`: only when
  // the server never took it, so that it cannot run twice, and while the
  // call has sends left (`kMaxSends`). That is when no message and no
  // reply headers came, the status is Unavailable in the transport's words
  // for a stream that the server did not process ("GOAWAY received" or
  // "Received RST_STREAM with error code 7"), and
  //  - the request never went out (`Ending::sent`): the server saw
  //    nothing, so it goes out again as often as it takes; or
  //  - the transport refused it: the library says that the transport ended
  //    the call before a message (`grpc_call_failed_before_recv_message`,
  //    which a server's status, trailers-only, does not set). The server
  //    saw it and said that it did not process it; it goes out once more,
  //    so that a server that refuses every call sees each one twice.
  // A test pins each fact.
  bool SendAgain(const Ending& ended);

 private:
  CallContext& call_;
  grpc::ClientContext context_;
};

}  // namespace internal

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CALL_CONTEXT_H_
