// A bound on a test's child process that may hang, which holds however
// slowly a loaded machine runs it.
#ifndef KELTO_TESTING_IDLE_WATCH_H_
#define KELTO_TESTING_IDLE_WATCH_H_

#include <chrono>

namespace kelto::testutil {

// Ends this process with `exit_code` (by _exit) once its threads have all
// been asleep, none running or waiting for a processor, for `idle_limit`
// in all, or once `wall_limit` has passed, whichever comes first. A
// process that waits for something that never comes is asleep; one
// starved of processor time is not. The watch runs on a thread of its own
// with every signal blocked, so no signal can stop it; it is not counted.
// Where the system shows no thread states, only `wall_limit` holds.
void EndWhenIdleFor(std::chrono::milliseconds idle_limit,
                    std::chrono::milliseconds wall_limit, int exit_code);

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_IDLE_WATCH_H_
