// Running the programs a benchmark compares.
//
// `Spawn` runs a program and times it from this process; use it where only
// the wall time counts. `Measure` runs it through a small measuring program
// and also reports what the program alone cost (CPU time, peak RSS, page
// faults): the kernel counts the peak RSS of the process that started a
// program into that program's own peak (it carries over the exec), so a
// program started straight from a benchmark that holds much memory would
// report the benchmark's peak. Every figure of CPU time or memory that a
// benchmark reports comes from `Measure`.
#ifndef KELTO_BENCH_COMMON_SPAWN_H_
#define KELTO_BENCH_COMMON_SPAWN_H_

#include <string>
#include <vector>

namespace kelto::bench {

// What one run of a program cost. The resource figures are -1 when the run
// was not measured (`Spawn`) or could not be.
struct Run {
  double wall = 0;      // seconds from start to exit
  double cpu = -1;      // user + system seconds
  double rss_mib = -1;  // peak resident set size
  long minor_faults = -1;
  // The exit status; 128 + the signal when a signal ended it; -1 when it
  // could not be started.
  int status = -1;

  bool ok() const { return status == 0; }
};

// Where a program's standard streams go: a path (opened for reading, or
// created and truncated for writing), or "" for this process's own stream.
struct Streams {
  std::string in = "/dev/null";
  std::string out = "/dev/null";
  std::string err = "/dev/null";
};

// This process's environment without its KELTO_* variables (so that the
// caller's settings do not leak into a run), then `extra`, each of which
// ("NAME=VALUE") replaces a variable of the same name.
std::vector<std::string> BenchEnv(const std::vector<std::string>& extra = {});

// Runs `argv` (argv[0] is looked up on the PATH when it has no slash) with
// exactly `env` to its end and gives its wall time and exit status.
Run Spawn(const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const Streams& streams = {});

// As `Spawn`, and also gives the program's CPU time, peak RSS and minor
// page faults, those of the program alone.
Run Measure(const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const Streams& streams = {});

}  // namespace kelto::bench

#endif  // KELTO_BENCH_COMMON_SPAWN_H_
