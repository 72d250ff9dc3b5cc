// Exponential backoff for the instruction request of the HTTP intake client.
//
// The policy starts at 1 s, multiplies the interval by 1.5 up to 10 s,
// randomises each wait by +/-50 %, gives up after 6 retries or once the
// elapsed time plus the next wait would pass 120 s. The clock, the sleeper
// and the random source are injected so tests run without real waits.
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_BACKOFF_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_BACKOFF_H_

#include <chrono>
#include <functional>

#include "base/errors/error.h"

namespace kelto::httpintake {

using Duration = std::chrono::nanoseconds;

struct BackoffPolicy {
  Duration initial_interval = std::chrono::seconds(1);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  Duration max_interval = std::chrono::seconds(10);
  Duration max_elapsed_time = std::chrono::seconds(120);
  int max_retries = 6;
};

// What the backoff needs of the outside world.
struct BackoffEnv {
  // Monotonic time.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Blocks for the given time.
  std::function<void(Duration)> sleep;
  // A uniform random number in [0, 1).
  std::function<double()> random;

  // Real clock, real sleep and a thread-safe random source.
  static BackoffEnv Real();
};

// `err`, marked as a failure that no wait cures: `RetryWithBackoff` ends
// at it and returns `err` itself.
errors::Error Permanent(errors::Error err);

// Runs `attempt` until it succeeds, fails with a `Permanent` error or the
// policy gives up; `notify` is called with the attempt's error and the wait
// before each wait. Returns the last attempt's error, unchanged (a
// permanent one unmarked), or success.
errors::Error RetryWithBackoff(
    const BackoffPolicy& policy, const BackoffEnv& env,
    const std::function<errors::Error()>& attempt,
    const std::function<void(const errors::Error&, Duration)>& notify);

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_BACKOFF_H_
