#include "base/concurrency/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelto::concurrency {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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
// once, no sooner than the limit after the last progress.
TEST(StallWatchTest, FiresOnceTheLimitAfterTheLastProgress) {
  std::atomic<int> stalls{0};
  const milliseconds limit(100);
  StallWatch watch(limit, [&] { ++stalls; });
  ASSERT_TRUE(watch.start_error().ok());
  for (int i = 0; i < 12; ++i) {  // three times the limit in all
    std::this_thread::sleep_for(limit / 4);
    watch.Progress();
  }
  const auto last = Clock::now();
  EXPECT_FALSE(watch.fired());
  EXPECT_EQ(stalls, 0);
  ASSERT_TRUE(FiresWithin(watch, std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - last, limit);
  std::this_thread::sleep_for(2 * limit);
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
