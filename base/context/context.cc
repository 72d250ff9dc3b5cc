/*
 * Ends contexts on cancellation, at a deadline or with their parent, and tells those who wait or
 * registered a function. Context and DoneCallback handles share one State, and every ending goes
 * through State::Finish, which keeps the first error, wakes waiters, runs callbacks and then ends
 * the children. A State refers to its children weakly, so it does not keep them alive. One timer
 * thread finishes states at their deadlines, while Err and OnDone also compare the clock
 * themselves and so need not wait for it. None of the mutexes here is held while a callback runs
 * or another State is finished, since either may come back for the same locks.
 */
#include "base/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/concurrency/thread.h"
#include "base/errors/base_error.h"

namespace kelto::context {

// The same values that error codes are chosen from (base_error.h).
const errors::Error Canceled = errors::ContextCanceled();
// Taken from a function's own static, so the value exists whichever source file is initialised
// first.
const errors::Error DeadlineExceeded = errors::ContextDeadlineExceeded();

namespace internal {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;                                    // guarded by mu
  std::optional<Clock::time_point> deadline;            // fixed at creation
  std::vector<std::weak_ptr<State>> children;           // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Starts at 1, so that 0 in `running` can mean that no callback runs.
  uint64_t next_id = 1;                                 // guarded by mu
  uint64_t running = 0;        // id of the callback being run; guarded by mu
  std::thread::id running_on;  // the thread running it; guarded by mu

  // Ends the context with `e` unless it has ended already.
  void Finish(const errors::Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::unique_lock<std::mutex> lock(mu);
      // The first ending wins: a Cancel after the deadline leaves DeadlineExceeded in place.
      if (!err.ok()) return;
      err = e;
      // Taken out under the lock that Child holds when it adds to the list, so a new child is
      // either in this list or sees `err` set.
      kids.swap(children);
      // Woken waiters need `mu`, so they go on when it is released for the first callback or at
      // the end of the block. They may return before the callbacks have finished.
      cv.notify_all();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        uint64_t id = it->first;
        // Moved out and erased before the call, because the lock is released meanwhile and a Reset
        // may then change the map. The loop starts again from the lowest id, so callbacks run in
        // the order of registration.
        std::function<void()> f = std::move(it->second);
        callbacks.erase(it);
        running = id;
        running_on = std::this_thread::get_id();
        lock.unlock();
        f();
        lock.lock();
        running = 0;
        running_on = std::thread::id();
        // Wakes a Reset on another thread that waits for this callback to finish.
        cv.notify_all();
      }
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Finish(e);
    }
  }

  // Ends the context when its deadline has passed.
  void CheckDeadline() {
    if (deadline.has_value() && Clock::now() >= *deadline) {
      Finish(DeadlineExceeded);
    }
  }
};

namespace {

// One thread for the process that ends contexts at their deadlines.
class Timer {
 public:
  static Timer& Get() {
    // Never deleted, so the detached thread can go on using it while the process exits.
    static Timer* timer = new Timer();
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<State>& state) {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued before the thread is started, so the entry stays in the queue when the start fails.
    queue_.emplace(when, state);
    if (!started_) {
      // Without room for the thread now, the next timer tries again.
      errors::Result<std::thread> timer =
          concurrency::StartThread([this] { Run(); });
      if (timer.ok()) {
        timer->detach();
        started_ = true;
      }
    }
    // The new entry may be earlier than the one Run sleeps for, so Run has to look at the front of
    // the queue again.
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<State> weak = first->second;
      queue_.erase(first);
      // A callback run by Finish may derive a context with a deadline, which calls Add and locks
      // `mu_`.
      lock.unlock();
      if (auto state = weak.lock()) state->Finish(DeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, and a multimap because several contexts may share one deadline. The weak
  // pointers let an abandoned context go before its time.
  std::multimap<Clock::time_point, std::weak_ptr<State>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace internal

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    // The function registered until now is removed first, which may wait for it to finish.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneCallback::~DoneCallback() { Reset(); }

void DoneCallback::Reset() {
  if (state_ == nullptr) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id_);
  // A callback that is running on another thread finishes first; one that
  // runs on this thread (removing itself) does not wait for itself.
  if (state_->running_on != std::this_thread::get_id()) {
    // Example: while thread A runs callback 3, thread B waits here to drop 3, but drops 4 at once,
    // since erasing it was enough.
    state_->cv.wait(lock, [&] { return state_->running != id_; });
  }
  // Unlocked before the reference is dropped: it may be the last one, and the mutex lives in the
  // State.
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::Child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<internal::State>();
  std::optional<Clock::time_point> parent_deadline = Deadline();
  // The earlier time counts: under a parent ending in 1 hour, a child asked to end in 10 hours
  // gets the parent's time, and one asked for 30 minutes keeps its own.
  if (parent_deadline.has_value() &&
      (!deadline.has_value() || *parent_deadline < *deadline)) {
    deadline = parent_deadline;
  }
  state->deadline = deadline;
  if (state_ != nullptr) {
    errors::Error parent_err;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      parent_err = state_->err;
      if (parent_err.ok()) state_->children.push_back(state);
    }
    // The parent had ended before the child could join its list, so the child takes over the
    // parent's error here.
    if (!parent_err.ok()) state->Finish(parent_err);
  }
  if (deadline.has_value()) {
    // A deadline already past ends the child here, without the timer thread.
    state->CheckDeadline();
    if (state->err.ok()) internal::Timer::Get().Add(*deadline, state);
  }
  return Context(std::move(state));
}

Context Context::WithCancel() const { return Child(std::nullopt); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  return Child(deadline);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return Child(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_ != nullptr) state_->Finish(Canceled);
}

bool Context::Done() const { return !Err().ok(); }

errors::Error Context::Err() const {
  if (state_ == nullptr) return errors::OK();
  // Must come before the lock, because Finish takes the same mutex, which is not recursive.
  state_->CheckDeadline();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (state_ == nullptr) return std::nullopt;
  // Read without the lock: Child sets it before the state is shared, and it does not change
  // afterwards.
  return state_->deadline;
}

void Context::Wait() const {
  if (state_ == nullptr) {
    // The background never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->err.ok(); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (state_ == nullptr) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // The context ends before the caller's limit, so the wait stops at the deadline. CheckDeadline
  // then records the ending even when the timer thread has not got to it, and the answer is true.
  if (state_->deadline.has_value() && *state_->deadline < until) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, *state_->deadline,
                          [&] { return !state_->err.ok(); });
    lock.unlock();
    state_->CheckDeadline();
    return true;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return !state_->err.ok(); });
}

DoneCallback Context::OnDone(std::function<void()> f) const {
  if (state_ == nullptr) return DoneCallback();
  state_->CheckDeadline();
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->err.ok()) {
    // `f` runs unlocked, so it may use this context, for example call Err.
    lock.unlock();
    f();
    return DoneCallback();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return DoneCallback(state_, id);
}

}  // namespace kelto::context
