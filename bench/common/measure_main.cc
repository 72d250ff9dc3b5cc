// The measuring program of the benchmarks: runs one program and reports
// what it cost, as what it starts from is this small process and not a
// benchmark that may hold much memory (the kernel carries the peak RSS of
// the starting process over the exec into the program's own).
//
//   kelto_bench_measure PROGRAM [ARGS]...
//
// The program gets this process's environment and standard streams. The
// report is one line "WALL_S USER_S SYSTEM_S MAX_RSS_KIB MINOR_FAULTS
// STATUS" on descriptor 3 when it is open (else on standard error), STATUS
// being the exit status or 128 + the signal that ended it. Exits 127 when
// the program cannot be started, else with the program's status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelto_bench_measure PROGRAM [ARGS]...\n");
    return 2;
  }
  int report = 3;
  if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0) report = 2;
  const double start = Now();
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  int wait_status = 0;
  rusage usage{};
  if (wait4(pid, &wait_status, 0, &usage) != pid) return 127;
  const double wall = Now() - start;
  const int status = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
                     : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                                : -1;
  dprintf(report, "%.6f %.6f %.6f %ld %ld %d\n", wall, Seconds(usage.ru_utime),
          Seconds(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, status);
  return status < 0 ? 127 : status;
}
