#include "testing/idle_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace kelto::testutil {
namespace {

// Once started, the watch makes plain system calls only, into buffers on
// its own stack: the threads it watches may hold the allocator's lock, or
// any other, and never let go of it.

// The state letter of the thread whose id is `name`, read through
// `tasks`, the process's task directory ('R', 'S', 'D', ...), or 0 where
// it cannot be read (the thread has ended, say).
char ThreadState(int tasks, const char* name) {
  constexpr char kStat[] = "/stat";
  char path[64];
  const size_t length = strnlen(name, sizeof path);
  if (length + sizeof kStat > sizeof path) return 0;
  memcpy(path, name, length);
  memcpy(path + length, kStat, sizeof kStat);
  const int fd = openat(tasks, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // "tid (name) S ...": the name may hold spaces and parentheses, but ends
  // at the last ')'.
  for (ssize_t i = n - 3; i >= 0; --i) {
    if (buf[i] == ')') return buf[i + 1] == ' ' ? buf[i + 2] : 0;
  }
  return 0;
}

// The thread id that `name` spells, or -1.
long ThreadId(const char* name) {
  long id = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    id = id * 10 + (*c - '0');
  }
  return id;
}

// Whether any thread of this process but `self` runs, waits for a
// processor or waits on a device; true where no state can be read, so that
// only the wall limit holds there.
bool AnyThreadBusy(long self) {
  const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return true;
  bool busy = false;
  alignas(dirent64) char buf[4096];
  while (!busy) {
    const long n = syscall(SYS_getdents64, tasks, buf, sizeof buf);
    if (n < 0) busy = true;
    if (n <= 0) break;
    for (long at = 0; at < n && !busy;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.' || ThreadId(e->d_name) == self) continue;
      const char state = ThreadState(tasks, e->d_name);
      busy = state == 'R' || state == 'D';
    }
  }
  close(tasks);
  return busy;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

void EndWhenIdleFor(std::chrono::milliseconds idle_limit,
                    std::chrono::milliseconds wall_limit, int idle_exit_code,
                    int wall_exit_code) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int64_t end = NowMs() + wall_limit.count();
  std::thread([idle = idle_limit.count(), end, idle_exit_code, wall_exit_code] {
    constexpr int64_t kStepMs = 20;
    constexpr struct timespec kStep = {0, kStepMs * 1'000'000};
    const long self = syscall(SYS_gettid);
    for (int64_t idle_ms = 0; idle_ms < idle;) {
      if (NowMs() >= end) _exit(wall_exit_code);
      nanosleep(&kStep, nullptr);
      if (!AnyThreadBusy(self)) idle_ms += kStepMs;
    }
    _exit(idle_exit_code);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kelto::testutil
