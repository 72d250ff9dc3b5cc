#include "testing/idle_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelto::testutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A process that waits for nothing ends by the watch; one that keeps a
// processor busy for far longer than the idle limit does not, and a busy
// one ends at the wall limit.
TEST(IdleWatchDeathTest, EndsAProcessThatSleepsAndNotOneThatWorks) {
  EXPECT_EXIT(
      {
        EndWhenIdleFor(milliseconds(200), std::chrono::minutes(5), 5);
        while (true) pause();
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_EXIT(
      {
        EndWhenIdleFor(milliseconds(200), std::chrono::minutes(5), 5);
        // Busy for ten times the idle limit, on two threads.
        const auto end = steady_clock::now() + milliseconds(2000);
        std::atomic<bool> done{false};
        std::thread other([&] {
          while (!done) {
          }
        });
        while (steady_clock::now() < end) {
        }
        done = true;
        other.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        EndWhenIdleFor(std::chrono::minutes(5), milliseconds(200), 6);
        while (true) {
        }
      },
      ::testing::ExitedWithCode(6), "");
}

}  // namespace
}  // namespace kelto::testutil
