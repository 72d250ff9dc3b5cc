// Start-up benchmark: `kelto version` against a program that is linked the
// same way and does nothing else.
//
//   startup_bench [--runs N] <kelto binary> <minimal binary>
//
// The binaries default to KELTO_BINARY and KELTO_MINIMAL_BINARY. Both run
// N times (default 200), interleaved, each with a fresh HOME; it prints the
// median wall time of each, their ratio (target <= 1.5), and a line
// "result<TAB>name<TAB>value<TAB>target" for bench/run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs `path` with `args`, output to /dev/null; returns seconds or -1.
double Time(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env_text) {
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : env_text)
    env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                       env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::vector<std::string> free_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      free_args.push_back(a);
    }
  }
  std::string kelto =
      std::getenv("KELTO_BINARY") ? std::getenv("KELTO_BINARY") : "";
  std::string minimal = std::getenv("KELTO_MINIMAL_BINARY")
                            ? std::getenv("KELTO_MINIMAL_BINARY")
                            : "";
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
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELTO_", 6) != 0 &&
        std::strncmp(*e, "HOME=", 5) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("HOME=" + home.string());

  std::vector<double> k, m;
  for (int i = 0; i < runs; ++i) {
    double a = Time(kelto, {"version"}, env);
    double b = Time(minimal, {}, env);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a run failed\n");
      std::filesystem::remove_all(home);
      return 1;
    }
    k.push_back(a);
    m.push_back(b);
  }
  std::filesystem::remove_all(home);
  const double km = Median(k), mm = Median(m);
  std::printf("start-up over %d runs (median):\n", runs);
  std::printf("  kelto version: %.2f ms\n", km * 1000);
  std::printf("  minimal program linked the same way: %.2f ms\n", mm * 1000);
  std::printf("  ratio kelto/minimal: %.2f (target <= 1.5)\n", km / mm);
  std::printf(
      "result\tstart-up: kelto version / minimal program (median of %d)\t%.3f"
      "\t<= 1.5\n",
      runs, km / mm);
  return 0;
}
