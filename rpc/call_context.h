// The context of one call, whichever attempt of it is under way.
//
//   rpc::CallContext context;
//   context.AddMetadata("authorization", token);
//   ASSIGN_OR_RETURN(Tag tag, rpc::Call(channel, method, context, request));
//
// A call that the server never took is sent again, once (see
// `internal::Attempt::SendAgain`), and each attempt needs a library context
// of its own: one serves a single call. A `CallContext` holds what every
// attempt carries, its metadata and its deadline, counts the attempts, and
// cancels the call from any thread, reaching the attempt under way and any
// later one.
#ifndef KELTO_RPC_CALL_CONTEXT_H_
#define KELTO_RPC_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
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
  // The attempts started, on the call's own thread.
  int attempts_ = 0;

  std::mutex mu_;
  // The library context of the attempt under way; null between attempts.
  grpc::ClientContext* current_ = nullptr;
  bool cancelled_ = false;
};

// How many times in all a call is sent: once, and once more at once when
// the server never took it (`internal::Attempt::SendAgain`). That is the
// library's own rule for a call refused unprocessed, one transparent
// retry; more would be a retry policy's, and this program retries no call:
// a server that sheds load is not sent every refused call a third time.
inline constexpr int kAttempts = 2;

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

  // Whether the call goes out again after this attempt's library call
  // ended with `status`, `received` telling whether a message of the reply
  // came: only when the server never took it, so that it cannot run twice,
  // and only while the call has attempts left (`kAttempts`). That is when
  //  - no message came and no metadata of the server's reply shows (from
  //    then on the call is the server's), and
  //  - the status is Unavailable in the transport's words for a stream that
  //    the server did not process: "GOAWAY received" (a stream above the
  //    last one that a GOAWAY names as taken) or "Received RST_STREAM with
  //    error code 7" (REFUSED_STREAM), and
  //  - the words are the transport's, not those of a server's own status:
  //    the library says that the transport ended the call before a message
  //    (`grpc_call_failed_before_recv_message`, which a server's status
  //    alone, trailers-only, does not set), or the call never went onto a
  //    connection (`OnConnection`).
  // The library shows no sign of reply headers that carry nothing of the
  // server's own, so its status after such headers reads as the
  // transport's: that call goes out twice at most. A test pins each fact.
  bool SendAgain(const grpc::Status& status, bool received);

  // Whether this attempt's call, ended with `end`, went onto a connection.
  // The library names the connection's far end as the call's peer once it
  // did, and the channel's target until then (`internal::OnConnection`).
  // It gives the target, too, for a call cancelled by the caller or by
  // itself (for a reply above the receive limit, or compressed), but such
  // a call never ends Unavailable as one does that found no connection: a
  // call that ends otherwise reads as on one.
  bool OnConnection(grpc::StatusCode end) const;

 private:
  CallContext& call_;
  grpc::ClientContext context_;
};

// Whether `peer`, an attempt's peer as the library reports it, names the
// other end of a transport: the library names it once the call went onto a
// connection, and gives the channel's target until then. The program's
// targets are host:port; one written as an address ("ipv4:1.2.3.4:443")
// reads as on a connection even before, so a call refused before it got
// onto one fails instead of going out again.
bool OnConnection(std::string_view peer);

}  // namespace internal

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CALL_CONTEXT_H_
