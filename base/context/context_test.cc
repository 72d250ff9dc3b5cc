/*
 * Checks how contexts end: by cancellation, by deadline and through a parent, with the first
 * reason kept. The timed tests pair a short delay with a limit of seconds, so a slow machine does
 * not fail them and a lost wake-up does not hang most of them. The last tests check that the two
 * context errors are still recognised inside a wrapping error.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors/base_error.h"

namespace kelto::context {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // With no state to wait on, this sleeps the whole 5 ms and reports that the context is not done.
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  // An hour is far longer than the test runs, so the error seen below can come only from the
  // cancellation.
  Context grandchild = child.WithTimeout(1h);
  Context sibling = parent.WithCancel();

  child.Cancel();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_EQ(sibling.Err(), Canceled);
  // The first ending stays.
  parent.Cancel();
  EXPECT_EQ(parent.Err(), Canceled);
  // A child of an ended context is ended from the start.
  EXPECT_EQ(parent.WithTimeout(1h).Err(), Canceled);
}

TEST(ContextTest, DeadlineEndsContext) {
  Context ctx = Context().WithTimeout(30ms);
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 30 ms deadline lies before the 5 s limit, so WaitFor waits for the deadline and returns
  // true.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  // Cancelling afterwards does not change the reason.
  ctx.Cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  Context ctx = Context().WithDeadline(Clock::now() - 1s);
  // The context has ended before WithDeadline returns, so no sleep is needed.
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  Clock::time_point soon = Clock::now() + 1h;
  Context parent = Context().WithDeadline(soon);
  // Asked for 10 hours under a parent with 1 hour, the child gets the parent's time; WithCancel,
  // which asks for none, inherits it too.
  EXPECT_EQ(parent.WithTimeout(10h).Deadline(), soon);
  EXPECT_EQ(parent.WithCancel().Deadline(), soon);
  Clock::time_point sooner = soon - 30min;
  EXPECT_EQ(parent.WithDeadline(sooner).Deadline(), sooner);
}

TEST(ContextTest, DeadlineOfParentReachesChildWaiting) {
  Context parent = Context().WithTimeout(20ms);
  Context child = parent.WithCancel();
  std::atomic<bool> fired{false};
  // Declared after `fired`, so it is destroyed first, and its destructor waits for a running
  // callback that still uses the flag.
  DoneCallback cb = child.OnDone([&] { fired = true; });
  // The child inherited the 20 ms deadline, so its own timer entry or its parent may end it; the
  // error is the same.
  child.Wait();
  EXPECT_EQ(child.Err(), DeadlineExceeded);
  // The callback runs on the ending thread before the waiters are released
  // or shortly after; either way it runs.
  const auto give_up = Clock::now() + 10s;
  while (!fired && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  Context ctx = Context().WithCancel();
  int runs = 0;
  int removed_runs = 0;
  DoneCallback keep = ctx.OnDone([&] { runs++; });
  {
    // Leaving the block removes the function before the context ends, so its count stays 0.
    DoneCallback gone = ctx.OnDone([&] { removed_runs++; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Registered after the end: runs at once.
  DoneCallback late = ctx.OnDone([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  Context ctx = Context().WithCancel();
  DoneCallback cb;
  // The callback resets its own registration while it runs. Reset sees that it is on the running
  // thread and does not wait for itself.
  cb = ctx.OnDone([&] { cb = DoneCallback(); });
  ctx.Cancel();  // must not deadlock
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  Context ctx = Context().WithCancel();
  // The delay gives the main thread time to start waiting. If the cancellation comes first all the
  // same, WaitFor finds the error set and still returns true.
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err(), Canceled);
  t.join();
}

TEST(ContextTest, ErrorsChooseCodes) {
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  // The text around the context's error does not hide it: the code is chosen by searching the
  // wrapped errors.
  errors::Error err = errors::Newf("client.Call: {}", errors::W(ctx.Err()));
  EXPECT_EQ(errors::As<errors::BaseError>(err)->code(),
            grpc::StatusCode::CANCELLED);
  EXPECT_EQ(DeadlineExceeded, errors::ContextDeadlineExceeded());
}

TEST(ContextTest, WrappedSentinelsStayReachable) {
  errors::Error err =
      errors::Errorf("client.Call: {}", errors::W(DeadlineExceeded));
  EXPECT_TRUE(errors::Is(err, DeadlineExceeded));
  EXPECT_FALSE(errors::Is(err, Canceled));
}

}  // namespace
}  // namespace kelto::context
