#include "cli/internal/library_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/os_error.h"

namespace kelto::cli::internal {
namespace {

// The number of threads of this process, as the kernel counts them: a
// thread that was joined counts until the kernel has reaped it. -1 when
// it cannot be read.
int ThreadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace

int LibraryThreads() {
  long cores = ::sched_getcpu() < 0 ? 1 : ::sysconf(_SC_NPROCESSORS_CONF);
  if (cores < 1) cores = 1;
  return static_cast<int>(std::clamp(cores, 2L, 32L)) + 3 + 1 + 1;
}

errors::Error CheckDescriptors(int count) {
  std::vector<int> taken;
  errors::Error failed;
  for (int i = 0; i < count; ++i) {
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

errors::Error CheckThreads(int count) {
  const int before = ThreadsOfProcess();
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
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  // The library's threads may not start while these still count.
  if (before > 0) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (ThreadsOfProcess() > before &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  return failed;
}

}  // namespace kelto::cli::internal
