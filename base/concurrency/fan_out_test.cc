#include "base/concurrency/fan_out.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {
namespace {

// Each task is held until as many as may run at once have started (a latch
// bounded by a deadline the case shares, so that a fan-out that runs fewer
// at once fails in seconds), so the peak reaches the bound however slowly
// the threads are scheduled.
TEST(FanOutTest, RunsEveryTaskOnceWithAtMostParallelAtOnce) {
  const struct {
    size_t count;
    int parallel;
    int want_peak;
  } cases[] = {{0, 4, 0}, {1, 4, 1}, {6, 2, 2}, {5, 0, 1}, {3, 8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " tasks, parallel " +
                 std::to_string(c.parallel));
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex mu;
    std::condition_variable changed;
    int running = 0, peak = 0;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    FanOut(c.count, c.parallel, [&](size_t i) {
      {
        std::unique_lock<std::mutex> lock(mu);
        peak = std::max(peak, ++running);
        changed.notify_all();
        changed.wait_until(lock, give_up, [&] { return peak >= c.want_peak; });
        // Lingers a moment, so that a task past the bound, were one started,
        // would be counted beside this one; passing does not depend on it.
        changed.wait_for(lock, std::chrono::milliseconds(20),
                         [&] { return peak > c.want_peak; });
      }
      ++runs[i];
      std::lock_guard<std::mutex> lock(mu);
      --running;
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
    EXPECT_EQ(peak, c.want_peak);
  }
}

// Workers that give their items back end, and their items go to those
// left; the last one left is told so and keeps every item it takes. Every
// item is done once, whatever gives back: here every task that is not told
// it is the last worker's gives its item back, so one worker ends up doing
// them all, and no worker gives an item back twice (the last one, which may
// have taken its item while another still ran, gets it back).
TEST(FanOutTest, ItemsGivenBackGoToTheWorkersLeft) {
  // The round in which this thread gave an item back; a new thread, whatever
  // its id, has given none.
  static thread_local int gave_in = -1;
  static int rounds = 0;
  for (int parallel : {1, 2, 4, 8}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    const int round = ++rounds;
    constexpr size_t kCount = 40;
    std::mutex mu;
    std::vector<int> done(kCount);
    int gave_back = 0;
    int gave_twice = 0;
    FanOutGivingBack(kCount, parallel, [&](size_t i, bool last) {
      std::lock_guard<std::mutex> lock(mu);
      if (!last) {
        if (gave_in == round) ++gave_twice;
        gave_in = round;
        ++gave_back;
        return Taken::kGiveBack;
      }
      ++done[i];
      return Taken::kDone;
    });
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(done[i], 1) << i;
    EXPECT_EQ(gave_twice, 0);
    EXPECT_LE(gave_back, parallel);
  }
}

// A task that gives its item back as the last worker left gets it again,
// told that it is the last: the item is never dropped.
TEST(FanOutTest, TheLastWorkerKeepsWhatItGivesBack) {
  std::vector<std::vector<bool>> calls(3);
  FanOutGivingBack(3, 1, [&](size_t i, bool last) {
    calls[i].push_back(last);
    return calls[i].size() == 1 ? Taken::kGiveBack : Taken::kDone;
  });
  // One worker is always the last: its first call already says so, and a
  // give-back all the same runs the item again.
  for (const std::vector<bool>& c : calls) {
    EXPECT_EQ(c, (std::vector<bool>{true, true}));
  }
}

// The size of the process's address space now.
size_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// With no room for another thread's stack, starting one is an error, and a
// fan-out still runs every task, on the calling thread.
TEST(FanOutDeathTest, RunsOnTheCallerWhenNoThreadCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
#endif
  EXPECT_EXIT(
      {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = AddressSpace() + (1 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        errors::Result<std::thread> one = StartThread([] {});
        if (one.ok()) _exit(4);
        if (one.error().Message() !=
            "could not start a worker: resource temporarily unavailable") {
          _exit(5);
        }
        const std::thread::id caller = std::this_thread::get_id();
        int runs = 0;
        bool elsewhere = false;
        FanOut(5, 3, [&](size_t) {
          ++runs;
          elsewhere |= std::this_thread::get_id() != caller;
        });
        _exit(runs == 5 && !elsewhere ? 7 : 6);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kelto::concurrency
