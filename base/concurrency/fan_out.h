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
// once, and returns when all have ended. No thread is kept past its last
// task, so a long list costs `parallel` threads, not one per item. When the
// system cannot start as many threads, the tasks run on those that did
// start, and on the calling thread when none did: every task runs once.
// A task that throws ends only itself: the others still run, and the first
// exception thrown is thrown again on the calling thread once all have
// ended, as if the tasks had run there. A task that must not end the
// command reports its own failures (see CatchOutOfMemory in thread.h).
void FanOut(size_t count, int parallel,
            const std::function<void(size_t)>& task);

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_FAN_OUT_H_
