/*
 * Runs an attempt repeatedly with growing, randomised waits until it succeeds or the policy ends
 * the retries. Permanent wraps an error in a marker type, which RetryWithBackoff recognises and
 * strips before returning. Time, sleep and randomness come in through BackoffEnv.
 */
#include "intake/httpintake/client/backoff.h"

#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace kelto::httpintake {

namespace {

// An error that ends the retries.
class PermanentError : public errors::ErrorObject {
 public:
  explicit PermanentError(errors::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<errors::Error> Unwrapped() const override { return {err_}; }
  const errors::Error& err() const { return err_; }

 private:
  errors::Error err_;
};

}  // namespace

errors::Error Permanent(errors::Error err) {
  // Success stays unmarked, so that it still reads as success to the retry loop.
  if (err.ok()) return err;
  return errors::Error(std::make_shared<PermanentError>(std::move(err)));
}

BackoffEnv BackoffEnv::Real() {
  BackoffEnv env;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  env.random = [] {
    // One generator serves all callers, and it is not thread-safe by itself, hence the lock.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  };
  return env;
}

errors::Error RetryWithBackoff(
    const BackoffPolicy& policy, const BackoffEnv& env,
    const std::function<errors::Error()>& attempt,
    const std::function<void(const errors::Error&, Duration)>& notify) {
  const auto start = env.now();
  double current = static_cast<double>(policy.initial_interval.count());
  const double max_interval = static_cast<double>(policy.max_interval.count());
  int retries = 0;
  while (true) {
    errors::Error err = attempt();
    if (err.ok()) return err;
    // Looks at the outermost error only: a marked error wrapped in another is retried.
    if (const auto* permanent =
            dynamic_cast<const PermanentError*>(err.get())) {
      return permanent->err();
    }
    // Six retries allow seven attempts in all.
    if (retries >= policy.max_retries) return err;
    // At 1 s and a factor of 0.5, the wait falls between 0.5 s and 1.5 s.
    const double delta = policy.randomization_factor * current;
    const double low = current - delta;
    const double high = current + delta;
    // Uniform in [low, high], as the classic randomised backoff draws it.
    const Duration wait(
        static_cast<Duration::rep>(low + env.random() * (high - low + 1)));
    // Comparing before multiplying keeps the interval within the cap: by default 5.06 s grows to
    // 7.59 s, which exceeds 10/1.5 and so becomes 10 s.
    if (current >= max_interval / policy.multiplier) {
      current = max_interval;
    } else {
      current *= policy.multiplier;
    }
    // Zero turns this limit off. Otherwise a wait that would overrun it is not begun: 115 s
    // elapsed plus 6 s ends the retries at once.
    if (policy.max_elapsed_time.count() > 0 &&
        (env.now() - start) + wait > policy.max_elapsed_time) {
      return err;
    }
    notify(err, wait);
    env.sleep(wait);
    ++retries;
  }
}

}  // namespace kelto::httpintake
