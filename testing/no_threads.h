// For a test's child process: from now on no thread can start whose
// attributes give no stack size of its own, as the gRPC library's do not.
// The main thread goes on as before, and so does every allocation.
#ifndef KELTO_TESTING_NO_THREADS_H_
#define KELTO_TESTING_NO_THREADS_H_

#include <pthread.h>

#include <cstddef>

namespace kelto::testutil {

// Makes the default stack of a new thread larger than any address space;
// whether that took.
inline bool StartNoMoreThreads() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, size_t{1} << 48) == 0 &&
                   pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_NO_THREADS_H_
