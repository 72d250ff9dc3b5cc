// Start-up benchmark: `kelto version` against a program that is linked the
// same way and does nothing else.
//
//   startup_bench [--runs N] <kelto binary> <minimal binary>
//
// The binaries default to KELTO_BINARY and KELTO_MINIMAL_BINARY. Both run
// N times (default 200), interleaved, each with a fresh HOME; it prints the
// median wall time of each, their ratio (target <= 1.5), and a line
// "result<TAB>name<TAB>value<TAB>target" for bench/run.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/report.h"
#include "bench/common/spawn.h"

int main(int argc, char** argv) {
  int runs = 200;
  kelto::bench::Flags flags;
  flags.Count("--runs", &runs);
  // Any other argument is taken as a binary, one that starts with "--"
  // too: it then fails to run.
  std::vector<std::string> free_args;
  flags.Parse(argc, argv, &free_args);
  std::string kelto = kelto::bench::EnvValue("KELTO_BINARY");
  std::string minimal = kelto::bench::EnvValue("KELTO_MINIMAL_BINARY");
  if (free_args.size() > 0) kelto = free_args[0];
  if (free_args.size() > 1) minimal = free_args[1];
  if (kelto.empty() || minimal.empty()) {
    std::fprintf(stderr,
                 "usage: startup_bench [--runs N] <kelto binary> <minimal "
                 "binary>\n");
    return 2;
  }
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() /
      ("kelto-startup-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::vector<std::string> env =
      kelto::bench::BenchEnv({"HOME=" + home.string()});

  std::vector<double> k, m;
  for (int i = 0; i < runs; ++i) {
    const kelto::bench::Run a = kelto::bench::Spawn({kelto, "version"}, env);
    const kelto::bench::Run b = kelto::bench::Spawn({minimal}, env);
    if (!a.ok() || !b.ok()) {
      std::fprintf(stderr, "a run failed\n");
      std::filesystem::remove_all(home);
      return 1;
    }
    k.push_back(a.wall);
    m.push_back(b.wall);
  }
  std::filesystem::remove_all(home);
  const double km = kelto::bench::Median(k), mm = kelto::bench::Median(m);
  std::printf("start-up over %d runs (median):\n", runs);
  std::printf("  kelto version: %.2f ms\n", km * 1000);
  std::printf("  minimal program linked the same way: %.2f ms\n", mm * 1000);
  std::printf("  ratio kelto/minimal: %.2f (target <= 1.5)\n", km / mm);
  const std::string name =
      "start-up: kelto version / minimal program (median of " +
      std::to_string(runs) + ")";
  kelto::bench::PrintResult(name, km / mm, "<= 1.5");
  return 0;
}
