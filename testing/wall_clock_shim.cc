// A library to preload into a test's child process that steps its wall
// clock: once the file $KELTO_TEST_CLOCK_STEP_FILE exists, every reading
// of the wall clock (CLOCK_REALTIME and its coarse form) is
// $KELTO_TEST_CLOCK_STEP_SECONDS later than the system's, as after an
// operator or a time daemon set the clock. The steady clock is left alone.
//
//   LD_PRELOAD=<this library> KELTO_TEST_CLOCK_STEP_FILE=<path>
//       KELTO_TEST_CLOCK_STEP_SECONDS=600 <program>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// Whether the step was taken; it is never taken back.
std::atomic<bool> stepped{false};

bool Stepped() {
  if (stepped.load(std::memory_order_relaxed)) return true;
  const char* path = std::getenv("KELTO_TEST_CLOCK_STEP_FILE");
  if (path == nullptr || ::access(path, F_OK) != 0) return false;
  stepped.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  using ClockGettime = int (*)(clockid_t, struct timespec*);
  static const ClockGettime real =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 &&
      (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) &&
      Stepped()) {
    if (const char* seconds = std::getenv("KELTO_TEST_CLOCK_STEP_SECONDS")) {
      now->tv_sec += std::atol(seconds);
    }
  }
  return result;
}
