// Running a built program as a child process, for end-to-end tests.
//
// `RunBinary` starts the program with its own HOME (a fresh temporary
// directory unless one is given), working directory, environment and
// standard input, and captures its standard output, standard error and exit
// status. A run that outlives its time limit is killed with its whole
// process group and reported as timed out. The child inherits the test's
// environment except HOME and every KELTO_* variable, so settings of the
// developer's shell never leak into a test; pass what a test needs in `env`.
#ifndef KELTO_TESTING_RUN_BINARY_H_
#define KELTO_TESTING_RUN_BINARY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::testutil {

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  std::string home;      // HOME; empty: a temporary directory for this run
  std::string work_dir;  // working directory; empty: HOME
  std::map<std::string, std::string> env;  // added or replaced variables
  std::vector<std::string> unset_env;      // removed variables
  std::string stdin_text;                  // then end of input
  // Standard output is a pipe that nobody reads: the reader of a pipeline
  // went away (`kelto ... | true`). `RunResult::out` stays empty.
  bool stdout_reader_gone = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // The program's file size limit in bytes (RLIMIT_FSIZE, as `ulimit -f`
  // sets it), when given.
  std::optional<uint64_t> file_size_limit;
  // The program's limit on open descriptors (RLIMIT_NOFILE, as `ulimit -n`
  // sets it), when given.
  std::optional<uint64_t> open_files_limit;
  // When set, called on a thread of its own with the process id once the
  // program runs (to signal it, say); the program is reaped only after the
  // call has returned, so the id stays the program's.
  std::function<void(int pid)> while_running;
  // When set, called with all of the program's standard error so far each
  // time more of it comes, on the thread that runs the program (to act on
  // a line that the program prints while it waits, say).
  std::function<void(const std::string& err)> on_stderr;
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  errors::Error error;  // the program could not be started
};

// Runs `path` with `options`; never throws, never hangs past the limit (nor
// past the end of `while_running`). The program starts with the default
// effect of every signal.
RunResult RunBinary(const std::string& path, const RunOptions& options);

// The kelto program under test (the KELTO_BINARY variable that the build
// sets for every test), or empty.
std::string KeltoBinary();

// Splits a command line at blanks; single or double quotes keep blanks,
// a backslash keeps the next character.
std::vector<std::string> SplitArgs(std::string_view command_line);

// A uniquely named temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `rel`.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_RUN_BINARY_H_
