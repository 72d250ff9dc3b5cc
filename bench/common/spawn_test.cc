/*
 * Runs small standard programs through Spawn and Measure and checks the status and figures that
 * come back, the environment passed on and the files the streams are sent to. It needs true, dd
 * and sh on the PATH, and the measuring program at the path set by the build. Endings and streams
 * are tested through both functions, which must agree; peak memory is tested through Measure
 * alone.
 */
#include "bench/common/spawn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelto::bench {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The peak RSS of a measured program is its own, however large the
// process that measures it.
TEST(MeasureTest, PeakRssIsTheProgramsOwn) {
  // 256 << 20 bytes are 256 MiB, above both upper limits below (16 and 160), so a peak carried
  // over from this process would fail either case.
  std::vector<char> held(256 << 20);
  std::memset(held.data(), 1, held.size());
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // dd reads its single block into one buffer of 128 MiB, hence the lower limit; the 32 MiB up
    // to 160 are room for dd itself.
    double min_mib, max_mib;
  } cases[] = {
      {"small program", {"true"}, 0, 16},
      {"program with a 128 MiB buffer",
       {"dd", "if=/dev/zero", "of=/dev/null", "bs=128M", "count=1"},
       128,
       160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::Run run = Measure(c.argv, BenchEnv());
    ASSERT_EQ(run.status, 0);
    EXPECT_GE(run.rss_mib, c.min_mib);
    EXPECT_LT(run.rss_mib, c.max_mib);
    EXPECT_GE(run.cpu, 0);
    EXPECT_GT(run.minor_faults, 0);
    EXPECT_GT(run.wall, 0);
  }
  // Uses the buffer after the runs, so that filling it cannot be optimized away.
  EXPECT_EQ(held[held.size() - 1], 1);
}

TEST(SpawnTest, StatusOfEveryEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {"success", {"true"}, 0},
      {"exit status", {"sh", "-c", "exit 3"}, 3},
      {"signal", {"sh", "-c", "kill -TERM $$"}, 128 + 15},
      {"no such program", {"kelto-bench-no-such-program"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench::Run spawned = Spawn(c.argv, BenchEnv());
    EXPECT_EQ(spawned.status, c.status);
    EXPECT_EQ(spawned.rss_mib, -1);
    // For the missing program the two fail at different points: Spawn's own start fails, while
    // here the measuring program starts but writes no report. Both must give -1.
    bench::Run measured = Measure(c.argv, BenchEnv());
    EXPECT_EQ(measured.status, c.status);
  }
}

// The caller's KELTO_* settings stay out, `extra` replaces what it names,
// and the standard streams go where they are sent.
TEST(SpawnTest, EnvironmentAndStreams) {
  setenv("KELTO_BENCH_SPAWN_TEST", "leaked", 1);
  setenv("BENCH_SPAWN_TEST_KEPT", "kept", 1);
  setenv("BENCH_SPAWN_TEST_SET", "old", 1);
  const std::vector<std::string> env =
      BenchEnv({"BENCH_SPAWN_TEST_SET=new", "KELTO_GIVEN=given"});
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) {
                            return e.rfind("BENCH_SPAWN_TEST_SET=", 0) == 0;
                          }),
            1);
  const fs::path dir =
      fs::path(testing::TempDir()) / "bench_spawn_test_streams";
  fs::create_directories(dir);
  // read meets the end of /dev/null and returns 1, hence "read 1" in the output. ${NAME-unset}
  // gives "unset" only for a variable that is absent, not for an empty one.
  const std::string script =
      "read line; echo \"read $?\"; "
      "echo \"${KELTO_BENCH_SPAWN_TEST-unset} $BENCH_SPAWN_TEST_KEPT "
      "$BENCH_SPAWN_TEST_SET $KELTO_GIVEN\"; echo oops >&2";
  for (bool measured : {false, true}) {
    SCOPED_TRACE(measured ? "Measure" : "Spawn");
    const Streams streams = {.in = "/dev/null",
                             .out = (dir / "out").string(),
                             .err = (dir / "err").string()};
    const std::vector<std::string> argv = {"sh", "-c", script};
    // Under Measure the streams are opened for the measuring program and inherited by the shell it
    // starts, so the files must read the same both times.
    bench::Run run =
        measured ? Measure(argv, env, streams) : Spawn(argv, env, streams);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Slurp(dir / "out"), "read 1\nunset kept new given\n");
    EXPECT_EQ(Slurp(dir / "err"), "oops\n");
  }
  fs::remove_all(dir);
  unsetenv("KELTO_BENCH_SPAWN_TEST");
}

}  // namespace
}  // namespace kelto::bench
