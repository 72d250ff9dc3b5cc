// Shared pieces of the objects commands' end-to-end tests: the real kelto
// binary run under its own HOME against loopback fakes.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_E2E_ENV_H_
#define KELTO_CLI_INTERNAL_OBJECTS_E2E_ENV_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "testing/run_binary.h"

namespace kelto::objects::e2e {

// Runs `kelto <command_line>` with `env` added to the variables that make
// it talk plaintext to the fakes with a token; `work_dir` empty means HOME.
// `while_running`, when given, is called with the process id, and
// `stdout_reader_gone` makes standard output a pipe that nobody reads, as
// in `testutil::RunOptions`.
inline testutil::RunResult RunKelto(
    const std::string& home, const std::string& command_line,
    std::map<std::string, std::string> env, const std::string& work_dir = "",
    std::function<void(int pid)> while_running = nullptr,
    bool stdout_reader_gone = false) {
  testutil::RunOptions options;
  options.args = testutil::SplitArgs(command_line);
  options.home = home;
  options.work_dir = work_dir;
  env.emplace("KELTO_PLAINTEXT", "true");
  env.emplace("KELTO_AUTH_TOKEN", "token-1");
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(60);
  options.while_running = std::move(while_running);
  options.stdout_reader_gone = stdout_reader_gone;
  testutil::RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_FALSE(r.timed_out) << command_line;
  return r;
}

// The framework's report of a failed command begins "Error: <text>\n" on
// standard error; the shell then prints the text on standard output.
inline std::string ShellFailure(const std::string& text) {
  return "Error running kelto: " + text + "\n";
}

}  // namespace kelto::objects::e2e

#endif  // KELTO_CLI_INTERNAL_OBJECTS_E2E_ENV_H_
