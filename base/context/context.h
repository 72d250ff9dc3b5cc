// Cancellation and deadlines for work that may have to stop early, above
// all remote calls.
//
// A `Context` is a cheap shared handle. `Context()` is the background: never
// done. `WithCancel`, `WithDeadline` and `WithTimeout` derive a child that
// ends when it is cancelled, when its deadline passes, or when its parent
// ends (a child's deadline is never later than its parent's). Once done,
// `Err()` is `Canceled` ("context canceled") or `DeadlineExceeded`
// ("context deadline exceeded") for good. `Deadline()` gives the time to set
// on a gRPC call; `OnDone` runs a function when the context ends, for
// example to cancel a call in flight.
#ifndef KELTO_BASE_CONTEXT_CONTEXT_H_
#define KELTO_BASE_CONTEXT_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors/error.h"

namespace kelto::context {

using Clock = std::chrono::system_clock;

// The errors of a context that was cancelled or ran past its deadline.
extern const errors::Error Canceled;
extern const errors::Error DeadlineExceeded;

namespace internal {
struct State;
}

class Context;

// Keeps an `OnDone` function registered; destroying it removes the
// function, waiting for it to finish when it is running.
class [[nodiscard]] DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  ~DoneCallback();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void Reset();

  std::shared_ptr<internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;

  // Children of this context.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context (and its children) with `Canceled`; does nothing when
  // it is already done or is the background.
  void Cancel() const;

  bool Done() const;
  // Empty while the context runs; Canceled or DeadlineExceeded afterwards.
  errors::Error Err() const;
  // The time by which the context ends by itself, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context is done, or the time runs out; true when done.
  void Wait() const;
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;

  // Runs `f` once when the context ends, on the thread that ends it (at
  // once, on this thread, when it already has). The background never ends.
  DoneCallback OnDone(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<internal::State> state)
      : state_(std::move(state)) {}
  Context Child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<internal::State> state_;
};

}  // namespace kelto::context

#endif  // KELTO_BASE_CONTEXT_CONTEXT_H_
