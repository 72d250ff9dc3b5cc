#include "testing/idle_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "testing/uncached_allocator.h"

namespace kelto::testutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::steady_clock;

constexpr int kIdle = 5;
constexpr int kWall = 6;

// What a child process does once watched.
enum class Child {
  kSleeps,         // waits for a signal that never comes
  kWorksAndExits,  // busy on two threads for 2 s, then ends with 0
  kWorksForEver,   // busy on two threads
};

[[noreturn]] void Behave(Child child) {
  if (child == Child::kSleeps) {
    while (true) pause();
  }
  const auto end = steady_clock::now() + milliseconds(2000);
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
    }
  });
  while (child == Child::kWorksForEver || steady_clock::now() < end) {
  }
  done = true;
  other.join();
  _exit(0);
}

// Each limit ends a process with its own code. A process that waits for
// nothing ends at the idle limit; one that keeps processors busy does not,
// even for ten times that limit, and ends by itself or at the wall limit.
// The idle time counted never runs ahead of the time passed, so a wall
// limit shorter than the idle limit always comes first.
TEST(IdleWatchDeathTest, EndsAtTheLimitReachedFirst) {
  const struct {
    const char* name;
    Child child;
    milliseconds idle_limit;
    milliseconds wall_limit;
    int want;
  } cases[] = {
      {"sleeps", Child::kSleeps, milliseconds(200), minutes(5), kIdle},
      {"works, then exits", Child::kWorksAndExits, milliseconds(200),
       minutes(5), 0},
      {"works", Child::kWorksForEver, milliseconds(200), milliseconds(2000),
       kWall},
      {"works, long idle limit", Child::kWorksForEver, minutes(5),
       milliseconds(200), kWall},
      {"sleeps, long idle limit", Child::kSleeps, minutes(5), milliseconds(200),
       kWall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          EndWhenIdleFor(c.idle_limit, c.wall_limit, kIdle, kWall);
          Behave(c.child);
        },
        ::testing::ExitedWithCode(c.want), "");
  }
}

// One thread holds the allocator's lock for ever (it prints the
// allocator's figures, under that lock, to a full pipe that nobody reads),
// so any allocation waits for ever, without a thread's cache the smallest
// too: the watch still ends the process. With one arena the watch's thread
// could not allocate elsewhere either. Should the watch never end it, the
// alarm does, and the test fails.
TEST(IdleWatchDeathTest, EndsAProcessWhoseAllocatorIsHeld) {
  UncachedAllocatorInChildren uncached;
  EXPECT_EXIT(
      {
        alarm(120);
        mallopt(M_ARENA_MAX, 1);
        int out[2];
        if (pipe(out) != 0 || dup2(out[1], STDERR_FILENO) < 0) _exit(1);
        fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'x');
        while (write(STDERR_FILENO, block.data(), block.size()) > 0) {
        }
        if (errno != EAGAIN) _exit(2);
        fcntl(STDERR_FILENO, F_SETFL, 0);
        EndWhenIdleFor(milliseconds(200), minutes(1), kIdle, kWall);
        std::thread([] { malloc_stats(); }).detach();
        while (true) pause();
      },
      ::testing::ExitedWithCode(kIdle), "");
}

}  // namespace
}  // namespace kelto::testutil
