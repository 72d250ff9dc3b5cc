#include "testing/idle_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace kelto::testutil {
namespace {

// The state letter of thread `tid` of this process ('R', 'S', 'D', ...),
// or 0 where it cannot be read (the thread has ended, say).
char ThreadState(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const char* close_paren = strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return 0;
  return close_paren[2];
}

// Whether any thread of this process but `self` runs, waits for a
// processor or waits on a device; true where no state can be read, so that
// only the wall limit holds there.
bool AnyThreadBusy(long self) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return true;
  const std::string own = std::to_string(self);
  bool busy = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || own == e->d_name) continue;
    const char state = ThreadState(e->d_name);
    if (state == 'R' || state == 'D') {
      busy = true;
      break;
    }
  }
  closedir(dir);
  return busy;
}

}  // namespace

void EndWhenIdleFor(std::chrono::milliseconds idle_limit,
                    std::chrono::milliseconds wall_limit, int exit_code) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([idle_limit, wall_limit, exit_code] {
    constexpr auto kStep = std::chrono::milliseconds(20);
    const long self = syscall(SYS_gettid);
    const auto end = std::chrono::steady_clock::now() + wall_limit;
    std::chrono::milliseconds idle{0};
    while (idle < idle_limit && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(kStep);
      if (!AnyThreadBusy(self)) idle += kStep;
    }
    _exit(exit_code);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kelto::testutil
