#include "base/concurrency/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelto::concurrency {
namespace {

using std::chrono::milliseconds;
using Clock = StallWatch::Clock;

// A clock that moves only when the test moves it, and that tells when the
// watch has looked at it: a look from any thread but the test's is the
// watch deciding whether the work stalled.
class TestClock {
 public:
  Clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != test_thread_) {
      ++looks_;
      looked_.notify_all();
    }
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  // Waits (up to a bound) for the watch to look once more from now on.
  // The watch looks with its lock held, so once this returns the watch's
  // `fired` tells what it made of that look.
  bool AwaitLook() {
    std::unique_lock<std::mutex> lock(mu_);
    const int seen = looks_;
    return looked_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return looks_ > seen; });
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable looked_;
  Clock::time_point now_;
  int looks_ = 0;
};

// Waits up to `bound` for `watch` to fire.
bool FiresWithin(StallWatch& watch, Clock::duration bound) {
  const auto give_up = Clock::now() + bound;
  while (!watch.fired() && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return watch.fired();
}

// The limit counts from the last progress: work that keeps moving is never
// given up, however long it takes in all; once it stops, the watch fires
// once, not before the limit after the last progress has passed.
TEST(StallWatchTest, FiresOnceTheLimitAfterTheLastProgress) {
  std::atomic<int> stalls{0};
  const milliseconds limit(100);
  TestClock clock;
  StallWatch watch(
      limit, [&] { ++stalls; }, [&] { return clock.Now(); });
  ASSERT_TRUE(watch.start_error().ok());
  for (int i = 0; i < 12; ++i) {  // three times the limit in all
    SCOPED_TRACE("progress " + std::to_string(i));
    clock.Advance(limit / 4);
    watch.Progress();
    ASSERT_TRUE(clock.AwaitLook()) << "the watch never looked";
    EXPECT_FALSE(watch.fired());
  }
  clock.Advance(limit - Clock::duration(1));
  ASSERT_TRUE(clock.AwaitLook()) << "the watch never looked";
  EXPECT_FALSE(watch.fired()) << "fired before the limit had passed";
  EXPECT_EQ(stalls, 0);
  clock.Advance(Clock::duration(1));
  ASSERT_TRUE(FiresWithin(watch, std::chrono::seconds(10)));
  // A watch that fired watches no more, however long the work stays still.
  clock.Advance(10 * limit);
  std::this_thread::sleep_for(2 * limit);
  EXPECT_EQ(stalls, 1);
}

// On the steady clock, a watch over work that never moves fires, and not
// before its limit.
TEST(StallWatchTest, FiresOnTheSteadyClock) {
  std::atomic<int> stalls{0};
  const milliseconds limit(50);
  const auto start = Clock::now();
  StallWatch watch(limit, [&] { ++stalls; });
  ASSERT_TRUE(watch.start_error().ok());
  ASSERT_TRUE(FiresWithin(watch, std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - start, limit);
  EXPECT_EQ(stalls, 1);
}

// A watch that ends before its limit never calls its function.
TEST(StallWatchTest, EndedWatchNeverFires) {
  std::atomic<int> stalls{0};
  {
    StallWatch watch(std::chrono::hours(1), [&] { ++stalls; });
    ASSERT_TRUE(watch.start_error().ok());
  }
  EXPECT_EQ(stalls, 0);
}

}  // namespace
}  // namespace kelto::concurrency
