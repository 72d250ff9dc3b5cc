// A bound on a test's child process that may hang, which holds however
// slowly a loaded machine runs it.
#ifndef KELTO_TESTING_IDLE_WATCH_H_
#define KELTO_TESTING_IDLE_WATCH_H_

#include <chrono>

namespace kelto::testutil {

// Ends this process (by _exit) with `idle_exit_code` once its threads have
// all been asleep, none running or waiting for a processor, for
// `idle_limit` in all, or with `wall_exit_code` once `wall_limit` has
// passed, whichever comes first. A process that waits for something that
// never comes is asleep; one starved of processor time is not. The watch
// runs on a thread of its own with every signal blocked, so no signal can
// stop it; it is not counted. Once started it neither allocates nor takes
// a lock, so it still ends a process whose threads wait for the allocator
// for ever. Where the system shows no thread states, only `wall_limit`
// holds.
void EndWhenIdleFor(std::chrono::milliseconds idle_limit,
                    std::chrono::milliseconds wall_limit, int idle_exit_code,
                    int wall_exit_code);

// The same, with `exit_code` for either end.
inline void EndWhenIdleFor(std::chrono::milliseconds idle_limit,
                           std::chrono::milliseconds wall_limit,
                           int exit_code) {
  EndWhenIdleFor(idle_limit, wall_limit, exit_code, exit_code);
}

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_IDLE_WATCH_H_
