// What leaves a worker when memory runs out: an error value, never an
// exception that ends the program.
#include "base/concurrency/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/concurrency/fan_out.h"

namespace kelto::concurrency {
namespace {

// The stack size of the calling thread, or 0.
size_t OwnStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// Every thread started after the setting gets the program's stack, not
// the system's default (the stack limit): std::thread's, as libraries
// start them, and StartThread's.
TEST(SetThreadStackSizeDeathTest, LaterThreadsGetTheProgramsStack) {
  // A fresh process: the C library gives a thread that starts the stack
  // of one that ended, a larger one too.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetThreadStackSize();
        size_t plain = 0;
        std::thread([&] { plain = OwnStackSize(); }).join();
        size_t started_size = 0;
        errors::Result<std::thread> started =
            StartThread([&] { started_size = OwnStackSize(); });
        if (!started.ok()) _exit(3);
        started->join();
        fprintf(stderr, "stacks %zu %zu\n", plain, started_size);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "stacks " + std::to_string(kThreadStackSize) + " " +
          std::to_string(kThreadStackSize) + "\n");
  GTEST_FLAG_SET(death_test_style, style);
}

// A task whose copy, as std::thread makes it for the new thread, fails as
// an allocation does.
struct FailsToCopy {
  FailsToCopy() = default;
  FailsToCopy(const FailsToCopy&) { throw std::bad_alloc(); }
  void operator()() const {}
};

TEST(StartThreadTest, NoMemoryForTheThreadIsAnError) {
  FailsToCopy task;
  errors::Result<std::thread> started = StartThread(task);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().Message(),
            "could not start a worker: out of memory");
  EXPECT_TRUE(errors::Is(started.error(), ErrOutOfMemory));
}

TEST(CatchOutOfMemoryTest, AFailedAllocationIsTheError) {
  EXPECT_EQ(ErrOutOfMemory.Message(), "out of memory");
  const struct {
    std::string name;
    std::function<errors::Error()> work;
    std::string want;
  } cases[] = {
      {"success", [] { return errors::OK(); }, ""},
      {"an error of its own", [] { return errors::New("refused"); }, "refused"},
      {"an allocation that fails",
       []() -> errors::Error { throw std::bad_alloc(); }, "out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CatchOutOfMemory(c.work).Message(), c.want);
  }
  // A result's value, or the error in its place.
  errors::Result<int> value =
      CatchOutOfMemory([]() -> errors::Result<int> { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  errors::Result<int> failed =
      CatchOutOfMemory([]() -> errors::Result<int> { throw std::bad_alloc(); });
  EXPECT_TRUE(errors::Is(failed.error(), ErrOutOfMemory));
  // Other exceptions are no out-of-memory: they go on.
  EXPECT_THROW(CatchOutOfMemory([]() -> errors::Error {
                 throw std::runtime_error("fault");
               }),
               std::runtime_error);
}

// A task that throws on a worker thread does not end the program: the
// other tasks run, and the exception reaches the caller once all ended.
TEST(FanOutTest, ATaskThatThrowsEndsOnlyItself) {
  for (int parallel : {1, 3}) {
    SCOPED_TRACE("parallel " + std::to_string(parallel));
    std::vector<std::atomic<int>> runs(6);
    EXPECT_THROW(FanOut(runs.size(), parallel,
                        [&](size_t i) {
                          ++runs[i];
                          if (i == 2) throw std::bad_alloc();
                        }),
                 std::bad_alloc);
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
  }
}

}  // namespace
}  // namespace kelto::concurrency
