// Giving up on work that makes no progress.
//
// A `StallWatch` calls its `on_stall` function once when `limit` passes
// without a call of `Progress` (counted from the watch's start, then from
// the last progress), and then watches no more. A download gives up a
// stream this way when no byte arrives: a stall limit, not a total time.
#ifndef KELTO_BASE_CONCURRENCY_STALL_WATCH_H_
#define KELTO_BASE_CONCURRENCY_STALL_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors/error.h"

namespace kelto::concurrency {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts watching on a thread of its own; when that thread cannot start,
  // `start_error` says why and nothing is watched. The time is read from
  // `now` when given (a test's clock), else from the steady clock; either
  // way the watch wakes to read it every `limit`, at most every second, of
  // real time.
  StallWatch(std::chrono::milliseconds limit, std::function<void()> on_stall,
             std::function<Clock::time_point()> now = nullptr);
  // Stops watching; `on_stall` is not called after this returns.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The work moved on: the limit counts from now.
  void Progress();
  // Whether `on_stall` was called.
  bool fired();
  std::chrono::milliseconds limit() const { return limit_; }
  const errors::Error& start_error() const { return start_error_; }

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  const std::function<void()> on_stall_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
  bool done_ = false;
  bool fired_ = false;
  errors::Error start_error_;
  std::thread thread_;
};

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_STALL_WATCH_H_
