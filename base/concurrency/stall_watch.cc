/*
 * Runs one thread that compares the clock with the time of the last progress and calls a function
 * once when the gap reaches the limit. `mu_` guards the time and both flags, which the thread
 * shares with the callers.
 */
#include "base/concurrency/stall_watch.h"

#include <algorithm>
#include <utility>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {

StallWatch::StallWatch(std::chrono::milliseconds limit,
                       std::function<void()> on_stall,
                       std::function<Clock::time_point()> now)
    : limit_(limit),
      on_stall_(std::move(on_stall)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      last_(now_()) {
  errors::Result<std::thread> started = StartThread([this] { Run(); });
  if (started.ok()) {
    thread_ = std::move(*started);
  } else {
    start_error_ = started.error();
  }
}

StallWatch::~StallWatch() {
  if (!thread_.joinable()) return;
  {
    // Set under the lock, so that it cannot fall between the check of `done_` in `Run` and its
    // wait, where the wake would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StallWatch::Progress() {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = now_();
}

bool StallWatch::fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

void StallWatch::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    // Waking at least every second keeps the watch from sleeping through a
    // long limit that progress has moved on.
    cv_.wait_for(lock, std::min<std::chrono::milliseconds>(
                           limit_, std::chrono::seconds(1)));
    if (done_) return;
    if (now_() - last_ >= limit_) {
      fired_ = true;
      // Called with `mu_` held, so `on_stall_` must not call `Progress` or `fired`, which take the
      // same lock.
      on_stall_();
      return;
    }
  }
}

}  // namespace kelto::concurrency
