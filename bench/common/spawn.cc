/*
 * Starts programs with posix_spawnp, waits for them and turns how they ended into a Run. Spawn
 * takes the time itself, around the start and the wait. Measure starts the measuring program with
 * the real command as its arguments and reads the figures from a pipe, whose write end the child
 * has as kReportFd. Both go through Start, and when the program cannot be started both return a
 * Run whose status is still -1.
 */
#include "bench/common/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace kelto::bench {
namespace {

// The measuring program's own path, set by the build.
constexpr const char kMeasureProgram[] = KELTO_BENCH_MEASURE_PROGRAM;

// The measuring program writes its report to this descriptor.
constexpr int kReportFd = 3;

// Starts `argv` with `env` and `streams`; `report_fd`, when not -1, becomes
// descriptor kReportFd of the new process. Returns the process id, or -1
// after saying why on this process's standard error.
pid_t Start(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const Streams& streams,
            int report_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args, vars;
  // posix_spawnp takes arrays of char* that end in a null pointer. The pointers lead into the
  // caller's strings, which outlive the call.
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) vars.push_back(const_cast<char*>(e.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!streams.in.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY,
                                     0);
  }
  const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!streams.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(),
                                     write_flags, 0600);
  }
  if (!streams.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(),
                                     write_flags, 0600);
  }
  // The duplicate does not inherit close-on-exec, so kReportFd stays open in the child while the
  // pipe's other descriptors close at the exec.
  if (report_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, report_fd, kReportFd);
  }
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// For example, "exit 3" gives 3 and an end by SIGTERM (15) gives 128 + 15 = 143.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::vector<std::string> BenchEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELTO_", 6) != 0) env.emplace_back(*e);
  }
  // Runs after the KELTO_* variables are dropped, so extra can set such a variable again. The
  // compared name includes its "=": "A=1" replaces "A=0" but leaves "AB=0" alone.
  for (const std::string& add : extra) {
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) {
      return e.compare(0, name.size(), name) == 0;
    });
    env.push_back(add);
  }
  return env;
}

Run Spawn(const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const Streams& streams) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Start(argv, env, streams, -1);
  if (pid < 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  run.status = StatusOf(status);
  return run;
}

Run Measure(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const Streams& streams) {
  Run run;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return run;
  }
  std::vector<std::string> measured = {kMeasureProgram};
  measured.insert(measured.end(), argv.begin(), argv.end());
  const pid_t pid = Start(measured, env, streams, report[1]);
  // Must come before the reading: read reports the end only once every write end is closed, so
  // with this copy open the loop below would never finish.
  close(report[1]);
  std::string text;
  if (pid >= 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    // Only reaps the child. Its exit status is not used, since 127 could come from the program or
    // from a failed start; the report tells them apart.
    waitpid(pid, &status, 0);
  }
  close(report[0]);
  double user = 0, system = 0;
  long rss_kib = 0, faults = 0;
  int status = -1;
  // A program that could not be started leaves no report, so fewer than six fields are read. A new
  // Run is returned then, as sscanf may already have filled in run.wall.
  if (std::sscanf(text.c_str(), "%lf %lf %lf %ld %ld %d", &run.wall, &user,
                  &system, &rss_kib, &faults, &status) != 6) {
    std::fprintf(stderr, "could not measure a run of %s\n",
                 argv.empty() ? "nothing" : argv[0].c_str());
    return Run{};
  }
  run.cpu = user + system;
  run.rss_mib = static_cast<double>(rss_kib) / 1024;
  run.minor_faults = faults;
  run.status = status;
  return run;
}

}  // namespace kelto::bench
