// Running one task per item with a bounded number at once, for the
// commands that fan out over a list (hashes to download or detonate, the
// rules of a file).
#ifndef KELTO_BASE_CONCURRENCY_FAN_OUT_H_
#define KELTO_BASE_CONCURRENCY_FAN_OUT_H_

#include <cstddef>
#include <functional>

namespace kelto::concurrency {

// Runs `task(i)` for every i below `count` on worker threads, starting the
// tasks in index order with at most `parallel` (at least 1) running at
// once, and returns when all have ended. The calling thread is one of the
// workers, so `parallel` tasks at once take `parallel` - 1 threads more,
// and no thread is kept past its last task: a long list costs that many,
// not one per item. When the system cannot start as many threads, the
// tasks run on those that did start, and on the calling thread alone when
// none did: every task runs once. A task that throws ends only itself: the
// others still run, and the first exception thrown is thrown again on the
// calling thread once all have ended, as if the tasks had run there. A
// task that must not end the command reports its own failures (see
// CatchOutOfMemory in thread.h).
void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task);

// What a task of `FanOutGivingBack` made of its item.
enum class Taken {
  kDone,
  // Its worker met a limit of the machine (no thread, descriptor or memory
  // for it) before anything of the item was done: the item goes to another
  // worker, and this one ends.
  kGiveBack,
};

// As `FanOut`, for tasks that may give their item back: the worker that
// gave it back ends, so that fewer run at once, and another takes the item
// up. `last` tells the task that its worker is the only one left, which
// does not end: its task must not give the item back, and whatever befalls
// the item then is the item's. A task given `last` false that gives its
// item back while it has become the last worker gets the item again, with
// `last` true. Nothing of an item is done twice, provided that a task gives
// back only what it has not begun.
void FanOutGivingBack(size_t count, int parallel,
                      const std::function<Taken(size_t i, bool last)>& task);

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_FAN_OUT_H_
