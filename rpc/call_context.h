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
// later one. It can also give the call up once it stops making progress
// (`WatchForStalls`), which the thread that waits on the call looks for
// while it waits. It serves one call: a second call under it fails at once.
#ifndef KELTO_RPC_CALL_CONTEXT_H_
#define KELTO_RPC_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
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

// A reading of the stall watch's clock (`CallContext::WatchForStalls`): at
// the caller's report of progress, or at a look of the waiting thread.
enum class StallReading { kProgress, kLook };
using StallClock =
    std::function<std::chrono::steady_clock::time_point(StallReading)>;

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
  // The library takes it on the wall clock; the caller's own waits on the
  // steady clock, as the same time from now, so that a wall clock stepped
  // meanwhile moves neither.
  void set_deadline(std::chrono::system_clock::time_point deadline);
  std::chrono::system_clock::time_point deadline() const { return deadline_; }

  // Gives the call up, cancelled as by `TryCancel`, once `limit` passes
  // without a call of `Progress`, counted from now, then from the last
  // progress. The thread that waits on the call looks at least every
  // `limit` while it waits, and after each message; the time is read from
  // `now` when given (a test's clock), else from the steady clock. On the
  // call's own thread, before the call begins.
  void WatchForStalls(std::chrono::milliseconds limit,
                      StallClock now = nullptr);
  // The call moved on: the stall limit counts from now. On the call's own
  // thread.
  void Progress();
  // Whether the call was given up for a stall.
  bool stalled() const { return stalled_; }

  // Cancels the call: the attempt under way, and every later one as it
  // starts. Safe from any thread, at any time while the context lives.
  void TryCancel();

 private:
  friend class internal::Attempt;
  friend errors::Error internal::Begin(CallContext& call);

  // Whether `stall_limit_` passed without progress; gives the call up if
  // so. A look of the waiting thread.
  void LookForStall();

  std::vector<std::pair<std::string, std::string>> metadata_;
  std::chrono::system_clock::time_point deadline_ =
      std::chrono::system_clock::time_point::max();
  // The deadline on the steady clock; max while there is none.
  std::chrono::steady_clock::time_point steady_deadline_ =
      std::chrono::steady_clock::time_point::max();
  // The stall watch, on the call's own thread; no limit while it has none.
  std::chrono::milliseconds stall_limit_ = std::chrono::milliseconds::max();
  StallClock stall_clock_;
  std::chrono::steady_clock::time_point last_progress_;
  bool stalled_ = false;
  // On the call's own thread: whether a call began under this context, how
  // many times it went out, and whether it was refused once after its
  // headers went out.
  bool begun_ = false;
  int sends_ = 0;
  bool refused_ = false;

  std::mutex mu_;
  // The library context of the attempt under way; null between attempts.
  grpc::ClientContext* current_ = nullptr;
  // When the call was cancelled, on the steady clock; max while it is not.
  std::chrono::steady_clock::time_point cancelled_ =
      std::chrono::steady_clock::time_point::max();
};

// How many times in all a call goes out at most. Only a call none of whose
// attempts but the last had its headers written to a connection goes out
// more than twice (`internal::Attempt::SendAgain`); this bounds it against
// a server that never lets a call onto a connection. The call's deadline
// bounds it too.
inline constexpr int kMaxSends = 100;

// How long past its deadline, or past its cancellation, the caller still
// waits for the library to end an attempt. The library ends it itself at
// either, unless the threads it does that on never started; the caller
// then gives the attempt up.
inline constexpr std::chrono::seconds kLibraryGrace{2};

namespace internal {

// Begins a call under `call`; fails with FailedPrecondition, sending
// nothing, when `call` served a call before.
errors::Error Begin(CallContext& call);

// What the library reported of one attempt of a call, as it ended.
struct Ending {
  grpc::Status status;
  // Whether the library wrote the request's headers (its HTTP/2 HEADERS
  // frame) to a connection: the operation that sends them alone succeeded.
  // Until then nothing of the call reached the server.
  bool headers_written = false;
  // Whether reading the reply's headers succeeded. It also succeeds for a
  // status alone (trailers-only), the server's or one the transport made
  // up for a refusal.
  bool reply_headers = false;
  // Whether the reply was a status alone, without headers of their own.
  bool trailers_only = false;
  // Whether the transport, not the server, ended the call before a message
  // came (`grpc_call_failed_before_recv_message`).
  bool transport_ended = false;
  // Whether the channel was failing to connect as the call ended (its state
  // TRANSIENT_FAILURE): the call found no connection to go on, and none is
  // to be had before the channel's own wait to connect again.
  bool channel_failing = false;
  // How many messages of the reply came.
  int messages = 0;

  // Whether the server answered: a message, headers of the reply, or a
  // status alone that the server sent.
  bool Answered() const {
    return messages > 0 ||
           (reply_headers && !(trailers_only && transport_ended));
  }
};

// One attempt of a call: a library context with the call's metadata and
// deadline, reached by `CallContext::TryCancel` while it lives.
class Attempt {
 public:
  explicit Attempt(CallContext& call);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  grpc::ClientContext& context() { return *context_; }

  // The time, on the steady clock, after which the caller no longer waits
  // for the library to end this attempt: `kLibraryGrace` past the call's
  // deadline or past its cancellation or its own, whichever comes first;
  // max while it has none.
  std::chrono::steady_clock::time_point WaitLimit();
  // Whether the wait limit passed for the call's deadline, not for a
  // cancellation.
  bool PastDeadline() const;

  // How long a wait on the library may last before the waiting thread
  // looks again: at the wait limit, a cancellation from another thread
  // and the stall watch.
  std::chrono::milliseconds LookInterval() const;
  // A look of the waiting thread: gives the call up when it stalled.
  void Look() { call_.LookForStall(); }

  // Cancels this attempt alone, and brings its wait limit forward as the
  // call's cancellation does.
  void Cancel();

  // Leaves the library context to the library, for good: the attempt was
  // given up while the library may still touch it.
  void GiveUp() { given_up_ = true; }

  // Whether the call goes out again after this attempt `ended`: only when
  // the server never took it, so that it cannot run twice, and while the
  // call has sends left (`kMaxSends`). That is when the server did not
  // answer (`Ending::Answered`), the status is Unavailable, and
  //  - the request's headers were never written (`Ending::headers_written`),
  //    whatever the words: the server saw nothing, so it goes out again as
  //    often as it takes. Unless it found no connection at all, with the
  //    channel failing to connect (`Ending::channel_failing`) and no
  //    transport that ended it (`Ending::transport_ended`): nothing listens
  //    there, or nothing can be reached, and it fails at once;
  //  - or they were, and the transport says in its words that the server
  //    did not process the stream ("GOAWAY received" or "Received
  //    RST_STREAM with error code 7"): the server may have seen the call,
  //    so it goes out once more, and a server that refuses every call sees
  //    each one twice.
  // A test pins each fact.
  bool SendAgain(const Ending& ended);

 private:
  CallContext& call_;
  // Owned, unless given up.
  grpc::ClientContext* context_;
  // When `Cancel` cancelled it, on the steady clock; max while it did not.
  std::chrono::steady_clock::time_point cancelled_ =
      std::chrono::steady_clock::time_point::max();
  bool given_up_ = false;
};

}  // namespace internal

}  // namespace kelto::rpc

#endif  // KELTO_RPC_CALL_CONTEXT_H_
