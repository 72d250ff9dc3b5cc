#include "base/concurrency/thread.h"

#include <pthread.h>

#include "base/errors/os_error.h"

namespace kelto::concurrency {

// Both made at start-up, before any allocation can fail for want of memory.
const errors::Error ErrOutOfMemory = errors::New("out of memory");

namespace {
const errors::Error kStartOutOfMemory =
    errors::Errorf("could not start a worker: {}", errors::W(ErrOutOfMemory));
}  // namespace

errors::Error StartFailure(const std::system_error& e) {
  return errors::Errorf("could not start a worker: {}",
                        errors::W(errors::Errno(e.code().value())));
}

errors::Error StartFailureOutOfMemory() { return kStartOutOfMemory; }

void SetThreadStackSize() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // Taken by every later pthread_create whose attributes give no stack
  // size, std::thread's (which gives none) included.
  if (pthread_attr_setstacksize(&attr, kThreadStackSize) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
#endif
}

}  // namespace kelto::concurrency
