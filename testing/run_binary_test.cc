/*
 * Runs small /bin/sh scripts through `RunBinary` and compares what they print, and how they end,
 * with the options given. The scripts report their own environment, directories and limits, so the
 * checks see what the child really got. Further tests cover a program that does not exist, the
 * splitting of command lines and the life of a temporary directory.
 */
#include "testing/run_binary.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

namespace kelto::testutil {
namespace {

using namespace std::chrono_literals;

// Puts -c and the script before the caller's arguments, so the first of those becomes $0 and the
// second $1. The options are taken by value because they are changed here.
RunResult Sh(const std::string& script, RunOptions options = {}) {
  options.args.insert(options.args.begin(), {"-c", script});
  return RunBinary("/bin/sh", options);
}

TEST(RunBinaryTest, CapturesStreamsAndStatus) {
  RunResult r = Sh("printf 'out:%s' \"$1\"; printf err >&2; exit 3",
                   RunOptions{.args = {"sh", "a b"}});
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.out, "out:a b");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

// Both directories are printed with pwd -P, so a temporary directory reached through a symbolic
// link still compares equal.
TEST(RunBinaryTest, OwnHomeAndWorkingDirectory) {
  RunResult r =
      Sh("printf '%s|%s|%s' \"$HOME\" \"$(pwd -P)\" "
         "\"$(cd \"$HOME\" && pwd -P)\"");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string home = r.out.substr(0, r.out.find('|'));
  std::string rest = r.out.substr(r.out.find('|') + 1);
  const char* own_home = std::getenv("HOME");
  EXPECT_NE(home, own_home != nullptr ? own_home : "");
  // The working directory defaults to the new home.
  EXPECT_EQ(rest.substr(0, rest.find('|')), rest.substr(rest.find('|') + 1));
  // The temporary home is gone after the run.
  EXPECT_FALSE(std::filesystem::exists(home));

  // With both directories given, neither falls back to the other. The path of `work_dir` is made
  // canonical because pwd -P resolves links.
  TempDir home_dir, work_dir;
  r = Sh("printf '%s|%s' \"$HOME\" \"$(pwd -P)\"",
         RunOptions{.home = home_dir.path(), .work_dir = work_dir.path()});
  EXPECT_EQ(r.out, home_dir.path() + "|" +
                       std::filesystem::canonical(work_dir.path()).string());
}

TEST(RunBinaryTest, Environment) {
  // Set in the test's own process, since that is the environment the child inherits; all three are
  // removed again at the end.
  setenv("KELTO_LEAK_CHECK", "from-shell", 1);
  setenv("RUN_BINARY_KEEP", "kept", 1);
  setenv("RUN_BINARY_DROP", "dropped", 1);
  RunResult r =
      Sh("printf '%s|%s|%s|%s' \"${KELTO_LEAK_CHECK-unset}\" "
         "\"${RUN_BINARY_KEEP-unset}\" \"${RUN_BINARY_DROP-unset}\" "
         "\"$KELTO_PARALLEL\"",
         RunOptions{.env = {{"KELTO_PARALLEL", "4"}},
                    .unset_env = {"RUN_BINARY_DROP"}});
  EXPECT_EQ(r.out, "unset|kept|unset|4");
  unsetenv("KELTO_LEAK_CHECK");
  unsetenv("RUN_BINARY_KEEP");
  unsetenv("RUN_BINARY_DROP");
}

// The limits asked for are the program's own, hard and soft alike.
TEST(RunBinaryTest, Limits) {
  RunResult r =
      Sh("printf '%s %s|%s %s' \"$(ulimit -S -f)\" \"$(ulimit -H -f)\" "
         "\"$(ulimit -S -n)\" \"$(ulimit -H -n)\"",
         RunOptions{.file_size_limit = 1 << 20, .open_files_limit = 40});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The shell counts the file size in blocks of 512 bytes.
  EXPECT_EQ(r.out, "2048 2048|40 40");
}

TEST(RunBinaryTest, StandardInput) {
  // 1 MiB is more than a pipe holds by default on Linux, so cat can finish only if input is
  // written and output read in turns. With the script that ignores its input, the write meets a
  // closed pipe instead.
  std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::string in;
    std::string want_out;
  };
  const Case cases[] = {
      {"echoed", "cat", "line 1\nline 2\n", "line 1\nline 2\n"},
      {"empty input ends at once", "cat; echo done", "", "done\n"},
      {"large input and output", "cat", big, big},
      {"child ignores input", "echo early", big, "early\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Sh(c.script, RunOptions{.stdin_text = c.in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_FALSE(r.timed_out);
  }
}

// The shell waits for a sleep of 30 s in its process group, so only the kill at 300 ms can end the
// run this early. Output that came before the kill is kept, and the bound of 10 s leaves room for
// a slow machine.
TEST(RunBinaryTest, TimeoutKillsProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  RunResult r =
      Sh("sleep 30 & echo started; wait", RunOptions{.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The fork succeeds and execve fails in the child, so this message has travelled back through the
// exec pipe.
TEST(RunBinaryTest, MissingProgram) {
  RunResult r = RunBinary("/nonexistent/kelto", RunOptions{});
  EXPECT_EQ(r.error.Message(),
            "fork/exec /nonexistent/kelto: no such file or directory");
}

TEST(SplitArgsTest, Quoting) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  // The doubled blank in the first case must not give an empty argument, while the quoted '' must.
  const Case cases[] = {
      {"plain", "objects upload  -f x", {"objects", "upload", "-f", "x"}},
      {"single quotes", "a 'b c' d", {"a", "b c", "d"}},
      {"double quotes and escape",
       R"(a "b \"c\"" d\ e)",
       {"a", "b \"c\"", "d e"}},
      {"empty quoted arg", "a '' b", {"a", "", "b"}},
      {"empty", "  ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitArgs(c.in), c.want);
  }
}

TEST(TempDirTest, MadeAndRemoved) {
  std::string path;
  {
    // Two live at once, to show that the names differ. The nested file makes the removal at the
    // end of the scope recursive.
    TempDir a, b;
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    std::filesystem::create_directories(a.Join("x/y"));
    std::ofstream(a.Join("x/y/f")) << "data";
    EXPECT_TRUE(std::filesystem::exists(a.Join("x/y/f")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(KeltoBinaryTest, FromEnvironment) {
  // kelto_test sets the variable for every test.
  EXPECT_FALSE(KeltoBinary().empty());
}

}  // namespace
}  // namespace kelto::testutil
