#include "testing/alloc_fault/alloc_fault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace kelto::testutil {
namespace {

// No other allocation of the test program has this size.
constexpr size_t kSize = 77777;

// Threads that make their first chosen allocation at the same moment:
// exactly one of them fails, round after round. A round where they do not
// meet passes either way, so the rounds end after a second: a loaded
// machine, which seldom runs them at once, does not run them for long.
TEST(FailAllocationsTest, OnceFailsOneOfThreadsThatRace) {
  constexpr int kThreads = 4;
  constexpr int kAllocations = 4;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int round = 0;
       round < 300 && !HasFailure() && std::chrono::steady_clock::now() < until;
       ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0}, failures{0};
    std::atomic<bool> go{false};
    FailAllocations fail({.min_size = kSize, .max_size = kSize, .once = true});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        // Kept, so that no allocation is left out as unused.
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kAllocations);
        for (int i = 0; i < kAllocations; ++i) {
          try {
            blocks.emplace_back(new char[kSize]);
          } catch (const std::bad_alloc&) {
            ++failures;
          }
        }
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(fail.failed(), 1);
  }
}

}  // namespace
}  // namespace kelto::testutil
