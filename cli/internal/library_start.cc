/*
 * Estimates how many threads the library will start, and tests whether descriptors or threads can
 * be had by really taking them all at once and giving them back.
 */
#include "cli/internal/library_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/errors/os_error.h"

namespace kelto::cli::internal {

int LibraryThreads() {
  long cores = ::sched_getcpu() < 0 ? 1 : ::sysconf(_SC_NPROCESSORS_CONF);
  if (cores < 1) cores = 1;
  // One core gives a pool of 2 and a result of 7; 64 cores are capped at 32 and give 37.
  const int pool = static_cast<int>(std::clamp(cores, 2L, 32L));
  // The timer thread and the two executors, the event engine's timer
  // thread, and the pool's spare.
  return 3 + 1 + pool + 1;
}

errors::Error CheckDescriptors(int count) {
  std::vector<int> taken;
  errors::Error failed;
  for (int i = 0; i < count; ++i) {
    // Only the first is a new object; the rest duplicate it, and each still occupies a descriptor.
    const int fd = taken.empty() ? ::eventfd(0, EFD_CLOEXEC)
                                 : ::fcntl(taken[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      failed = errors::Errno(errno);
      break;
    }
    taken.push_back(fd);
  }
  for (int fd : taken) ::close(fd);
  return failed;
}

// Every thread waits at the gate, so that all exist together.
errors::Error CheckThreads(int count) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate;
  auto wait = [](void* arg) -> void* {
    Gate* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(g->mu);
    g->cv.wait(lock, [g] { return g->open; });
    return nullptr;
  };
  std::vector<pthread_t> started;
  errors::Error failed;
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    // The default attributes, as the library's threads have them: the
    // same stack size.
    if (const int e = ::pthread_create(&thread, nullptr, wait, &gate); e != 0) {
      failed = errors::Errno(e);
      break;
    }
    started.push_back(thread);
  }
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  // The threads use `gate` on this stack, so they must end before it returns.
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  return failed;
}

}  // namespace kelto::cli::internal
