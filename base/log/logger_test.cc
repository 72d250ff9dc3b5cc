// The logger as this program runs it: flags never parsed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/log/internal.h"
#include "base/log/log.h"

namespace kelto::log {
namespace {

using internal::Clock;

// Builds a time from local calendar fields, so a header that prints local time shows the same
// digits in whatever zone the test runs. `tm_isdst = -1` leaves it to `mktime` to work out
// daylight saving, and the microseconds are added afterwards because a `time_t` carries none here.
Clock::time_point LocalTime(int mon, int day, int h, int m, int s, int us) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

// Fixes the pid and the clock, the two header fields that would otherwise differ from run to run.
// Both are set through process-wide hooks, so TearDown has to undo them for the tests that follow.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetPidForTest(42);
    // 4567 microseconds must appear padded to six digits, as `.004567`.
    internal::SetClockForTest([] { return LocalTime(3, 7, 9, 5, 3, 4567); });
  }
  void TearDown() override {
    internal::SetClockForTest(nullptr);
    internal::SetPidForTest(static_cast<int>(getpid()));
  }
};

TEST_F(LoggerTest, UnparsedLinesGoToStderrBehindPrefix) {
  namespace fs = std::filesystem;
  // The pid in the name keeps test processes that run at the same time out of each other's
  // directories.
  fs::path dir = fs::temp_directory_path() /
                 ("kelto-log-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "logs");
  // Both places where a log file might be made point to empty directories, which are checked again
  // after the loop.
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  ASSERT_TRUE(LogFlags().Set("log_dir", (dir / "logs").string()).ok());
  ASSERT_TRUE(LogFlags().Set("alsologtostderr", "true").ok());

  struct Case {
    const char* name;
    void (*emit)();
    char letter;
    std::string message;
  };
  // Static, so that the lambdas can write to it without a capture; one with a capture would not
  // convert to the plain function pointer `emit`.
  static int lines[4];
  const Case cases[] = {
      {"warning",
       [] {
         // Keep this call and the next statement on adjacent lines, with nothing between them:
         // `__LINE__ - 1` there is how the test learns the line number that the header must show.
         Warningf("disk {}", "full");
         lines[0] = __LINE__ - 1;
       },
       'W', "disk full\n"},
      {"error",
       [] {
         Errorf("closing: {}", 3);
         lines[1] = __LINE__ - 1;
       },
       'E', "closing: 3\n"},
      {"info",
       [] {
         Infof("ready");
         lines[2] = __LINE__ - 1;
       },
       'I', "ready\n"},
      {"ends with newline",
       [] {
         Warningf("one line\n");
         lines[3] = __LINE__ - 1;
       },
       'W', "one line\n"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    c.emit();
    std::string got = ::testing::internal::GetCapturedStderr();
    // The whole capture is compared, so a second copy of the line would fail even with
    // `alsologtostderr` set. The pid is right-aligned to seven columns after one space, hence six
    // spaces before 42.
    std::string want = std::string("ERROR: logging before flag.Parse: ") +
                       c.letter +
                       "0307 09:05:03.004567      42 logger_test.cc:" +
                       std::to_string(lines[i]) + "] " + c.message;
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_TRUE(fs::is_empty(dir / "logs"));
  ASSERT_TRUE(LogFlags().Set("log_dir", "").ok());
  ASSERT_TRUE(LogFlags().Set("alsologtostderr", "false").ok());
  unsetenv("TMPDIR");
  fs::remove_all(dir);
}

TEST(HeaderTest, Columns) {
  internal::SetPidForTest(42);
  Clock::time_point t = LocalTime(12, 1, 23, 59, 58, 90);
  struct Case {
    const char* name;
    // An int rather than a Severity, so that the table can hold 9, a value above `kFatal`, for
    // which the header falls back to the letter I.
    int severity;
    int pid;
    std::string file;
    int line;
    std::string want;
  };
  const Case cases[] = {
      {"info", kInfo, 42, "a.cc", 7, "I1201 23:59:58.000090      42 a.cc:7] "},
      {"fatal", kFatal, 1, "b.cc", 120,
       "F1201 23:59:58.000090       1 b.cc:120] "},
      {"long pid keeps last 7 digits", kError, 123456789, "c.cc", 1,
       "E1201 23:59:58.000090 3456789 c.cc:1] "},
      {"severity above fatal", 9, 42, "d.cc", 2,
       "I1201 23:59:58.000090      42 d.cc:2] "},
      {"negative line", kWarning, 42, "e.cc", -5,
       "W1201 23:59:58.000090      42 e.cc:0] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FormatHeader takes no pid argument, so each row sets the process-wide one first.
    internal::SetPidForTest(c.pid);
    EXPECT_EQ(internal::FormatHeader(static_cast<Severity>(c.severity), t,
                                     c.file, c.line),
              c.want);
  }
  internal::SetPidForTest(static_cast<int>(getpid()));
  EXPECT_EQ(internal::BaseName("/src/base/log/x.cc"), "x.cc");
  EXPECT_EQ(internal::BaseName("x.cc"), "x.cc");
}

TEST(StatsTest, CountsLinesAndBytes) {
  // The counters may already hold warnings from earlier tests in this process, so only the
  // differences are checked.
  OutputStats before = Stats(kWarning);
  ::testing::internal::CaptureStderr();
  Warningf("counted");
  std::string out = ::testing::internal::GetCapturedStderr();
  OutputStats after = Stats(kWarning);
  EXPECT_EQ(after.lines, before.lines + 1);
  // The prefix is not part of the line.
  EXPECT_EQ(
      after.bytes - before.bytes,
      static_cast<int64_t>(out.size() - internal::kNotParsedPrefix.size()));
}

TEST(FatalDeathTest, EndsWithStatus255AfterTheLine) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture is not used here, so the date, time and pid are real ones and the pattern skips
  // them with `.*`.
  EXPECT_EXIT(Fatalf("cannot go on: {}", "why"), ::testing::ExitedWithCode(255),
              "ERROR: logging before flag.Parse: F.*logger_test.cc:[0-9]+\\] "
              "cannot go on: why\n");
}

TEST(FlushTest, NoFilesReturnsAtOnce) { Flush(); }

}  // namespace
}  // namespace kelto::log
