// The log files, reachable only once the logger's flags are parsed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log/internal.h"
#include "base/log/log.h"

namespace kelto::log {
namespace {

namespace fs = std::filesystem;
using internal::Clock;

// The time SetUp fixes, in the form LogName writes it.
const char kStamp[] = "20260307-090503";

// Gives each test its own temporary directory and fixes the clock, host, user and process id, so
// that the names of log files can be foretold to the letter.
class LogFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This style runs the binary afresh for the death test instead of going on in a forked copy of
    // a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(LogFlags().Parse({}).ok());
  }

  void SetUp() override {
    // Besides closing files, this forgets the cached directories; without it the TMPDIR set below
    // would not be looked at.
    internal::ResetFilesForTest();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/kelto-logfiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    ASSERT_TRUE(LogFlags().Set("log_dir", "").ok());
    internal::SetHostAndUserForTest("box.example.com", "CORP\\alice");
    internal::SetPidForTest(4242);
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    // Lets mktime find out whether daylight saving time applies, so that converting back to local
    // time gives 09:05:03 again in the zone the test runs in.
    tm.tm_isdst = -1;
    Clock::time_point t = Clock::from_time_t(std::mktime(&tm));
    internal::SetClockForTest([t] { return t; });
  }

  void TearDown() override {
    // Comes before the directory is removed, as closing the files may still write buffered lines
    // to them. The rest puts back process-wide settings that later tests would inherit.
    internal::ResetFilesForTest();
    SetMaxSize(uint64_t{1800} * 1024 * 1024);
    LogFlags().Set("log_dir", "").IgnoreError();
    LogFlags().Set("logtostderr", "false").IgnoreError();
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  // Spells out LogName's result for the values of SetUp: the host cut at its first dot, the
  // backslash in the user name made an underscore.
  static std::string FileName(const std::string& sev) {
    return internal::Program() + ".box.CORP_alice.log." + sev + "." + kStamp +
           ".4242";
  }

  // Sorted because a directory is listed in no particular order. Links are listed like files, so
  // each open log file accounts for two entries.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The file's lines after its four header lines.
  static std::string Body(const std::string& path) {
    std::string text = Read(path);
    size_t pos = 0;
    // Each round moves `pos` just past one newline. A file with fewer than four gives "", and so
    // does one that holds the header and nothing else.
    for (int i = 0; i < 4 && pos != std::string::npos; i++) {
      pos = text.find('\n', pos);
      if (pos != std::string::npos) pos++;
    }
    return pos == std::string::npos ? "" : text.substr(pos);
  }

  std::string dir_;
  std::string tmp_;
};

TEST_F(LogFilesTest, ErrorLineCreatesThreeFilesAndLinks) {
  ::testing::internal::CaptureStderr();
  Errorf("disk {}", "gone");
  // Must stay directly below the logging call, whose line number it works out for the expected
  // prefix.
  int line = __LINE__ - 1;
  std::string err_out = ::testing::internal::GetCapturedStderr();
  std::string want_line =
      "E0307 09:05:03.000000    4242 files_test.cc:" + std::to_string(line) +
      "] disk gone\n";
  // At the default threshold an ERROR line shows on standard error too,
  // without the prefix of the unparsed logger.
  EXPECT_EQ(err_out, want_line);

  std::string prog = internal::Program();
  std::vector<std::string> want = {
      prog + ".ERROR",   prog + ".INFO",   prog + ".WARNING",
      FileName("ERROR"), FileName("INFO"), FileName("WARNING"),
  };
  // Where the links sort among one another and the files is left to the same comparison that
  // Entries uses.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(tmp_), want);
  for (std::string sev : {"ERROR", "WARNING", "INFO"}) {
    SCOPED_TRACE(sev);
    EXPECT_EQ(fs::read_symlink(tmp_ + "/" + prog + "." + sev).string(),
              FileName(sev));
  }

  // Lines may still be in the buffers, and reading the file would miss them.
  Flush();
  std::string text = Read(tmp_ + "/" + FileName("INFO"));
  std::istringstream lines(text);
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_EQ(l1, "Log file created at: 2026/03/07 09:05:03");
  EXPECT_EQ(l2, "Running on machine: box");
  EXPECT_EQ(l3.rfind("Binary: Built with gcc ", 0), 0u) << l3;
  EXPECT_EQ(l4,
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] "
            "msg");
  // One ERROR line goes to its own file and to those of both lower severities.
  for (std::string sev : {"ERROR", "WARNING", "INFO"}) {
    EXPECT_EQ(Body(tmp_ + "/" + FileName(sev)), want_line);
  }

  // A WARNING line goes to the WARNING and INFO files only.
  ::testing::internal::CaptureStderr();
  Warningf("careful");
  line = __LINE__ - 1;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  Flush();
  std::string warn_line =
      "W0307 09:05:03.000000    4242 files_test.cc:" + std::to_string(line) +
      "] careful\n";
  EXPECT_EQ(Body(tmp_ + "/" + FileName("ERROR")), want_line);
  EXPECT_EQ(Body(tmp_ + "/" + FileName("WARNING")), want_line + warn_line);
  EXPECT_EQ(Body(tmp_ + "/" + FileName("INFO")), want_line + warn_line);
}

// The directory is never created, so opening a file there fails and Create goes on to TMPDIR. One
// INFO line then leaves one file and its link.
TEST_F(LogFilesTest, UnusableLogDirFallsBackToTemporaryDir) {
  ASSERT_TRUE(LogFlags().Set("log_dir", dir_ + "/missing").ok());
  Infof("hello");
  EXPECT_EQ(Entries(tmp_),
            (std::vector<std::string>{internal::Program() + ".INFO",
                                      FileName("INFO")}));
}

TEST_F(LogFilesTest, LogDirUsedWhenWritable) {
  fs::create_directories(dir_ + "/logs");
  ASSERT_TRUE(LogFlags().Set("log_dir", dir_ + "/logs").ok());
  Warningf("hello");
  // A WARNING line opens the WARNING and INFO files, each with a link: 2 + 2 = 4.
  EXPECT_EQ(Entries(dir_ + "/logs").size(), 4u);
  EXPECT_TRUE(Entries(tmp_).empty());
}

TEST_F(LogFilesTest, NoUsableDirEndsProcess) {
  ASSERT_TRUE(LogFlags().Set("log_dir", dir_ + "/missing").ok());
  // Still in time, since LogDirs reads the variable only when the first log file is created. Both
  // directories are now missing, and the message names just the second, the last one tried.
  setenv("TMPDIR", (dir_ + "/also-missing").c_str(), 1);
  EXPECT_EXIT(
      Infof("nowhere to go"), ::testing::ExitedWithCode(2),
      "log: exiting because of error: <[0-9a-f-]{36}> log: cannot create "
      "log: open .*/also-missing/.*: no such file or directory\n");
}

TEST_F(LogFilesTest, ExistingLinkReplaced) {
  std::string link = tmp_ + "/" + internal::Program() + ".INFO";
  // The target does not exist, so this also covers a dangling link, which has to be unlinked like
  // one that leads somewhere.
  fs::create_symlink("/nonexistent/old-run", link);
  Infof("new run");
  EXPECT_EQ(fs::read_symlink(link).string(), FileName("INFO"));
}

TEST_F(LogFilesTest, PlantedFileIsNeverOpened) {
  // Someone else's link where the log file is about to be created.
  std::string victim = dir_ + "/victim";
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the logger runs.
  std::ofstream(victim) << "precious";
  // Exclusive creation fails with EEXIST on a link, wherever it leads, so the log goes to the name
  // with suffix .1 and the severity link must lead there.
  fs::create_symlink(victim, tmp_ + "/" + FileName("INFO"));
  Infof("safe");
  Flush();
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_NE(Body(tmp_ + "/" + FileName("INFO") + ".1").find("] safe\n"),
            std::string::npos);
  EXPECT_EQ(
      fs::read_symlink(tmp_ + "/" + internal::Program() + ".INFO").string(),
      FileName("INFO") + ".1");
}

TEST_F(LogFilesTest, RotatesBeforeReachingMaxSize) {
  Infof("first line!");  // same length as the next one
  uint64_t after_first;
  {
    // The count is read under the logger's mutex. The block ends before Flush, which takes the
    // same mutex and would otherwise wait for ever.
    internal::Logger& l = internal::Logger::Get();
    std::lock_guard<std::mutex> lock(l.mu);
    after_first = l.file[kInfo]->nbytes();
  }
  std::string first = Body(tmp_ + "/" + FileName("INFO"));
  Flush();
  // Only one line is in the file so far, so the size of the body is the length of a line.
  uint64_t line_len = Body(tmp_ + "/" + FileName("INFO")).size();
  // The next line would bring the file to exactly MaxSize.
  SetMaxSize(after_first + line_len);
  // The count plus this line equals the limit exactly, and Write rotates at equality, so the line
  // opens the next file.
  Infof("second line");
  Flush();
  // The old file holds its header and first line, and nothing of the second. The new one has the
  // suffix .1 because the clock stands still and the plain name is taken.
  EXPECT_EQ(fs::file_size(tmp_ + "/" + FileName("INFO")), after_first);
  std::string next = tmp_ + "/" + FileName("INFO") + ".1";
  EXPECT_NE(Body(next).find("] second line\n"), std::string::npos);
  EXPECT_EQ(Read(next).rfind("Log file created at: ", 0), 0u);
  // Its header counts toward its size.
  {
    internal::Logger& l = internal::Logger::Get();
    std::lock_guard<std::mutex> lock(l.mu);
    // The count takes in buffered bytes too; it matches the size on disk because of the Flush
    // above.
    EXPECT_EQ(l.file[kInfo]->nbytes(), fs::file_size(next));
  }
}

TEST_F(LogFilesTest, ToStderrOnlyWritesNoFile) {
  ASSERT_TRUE(LogFlags().Set("logtostderr", "true").ok());
  ::testing::internal::CaptureStderr();
  Infof("just here");
  std::string out = ::testing::internal::GetCapturedStderr();
  // The line shows on standard error without the prefix the logger uses before its flags are
  // parsed, and not even an empty log file is created.
  EXPECT_NE(out.find("] just here\n"), std::string::npos);
  EXPECT_EQ(out.find("ERROR: logging before"), std::string::npos);
  EXPECT_TRUE(Entries(tmp_).empty());
}

// With no file open, each severity's slot is null and is skipped; flushing must not create files
// either.
TEST_F(LogFilesTest, FlushWithoutFiles) {
  Flush();
  EXPECT_TRUE(Entries(tmp_).empty());
}

// Covers the edges: a name without a dot is kept whole, and an empty one gets a placeholder so
// that no part of a log file's name is blank.
TEST(HostAndUserTest, Normalised) {
  EXPECT_EQ(internal::ShortHost("box.example.com"), "box");
  EXPECT_EQ(internal::ShortHost("box"), "box");
  EXPECT_EQ(internal::ShortHost(""), "unknownhost");
  EXPECT_EQ(internal::CleanUserName("CORP\\alice"), "CORP_alice");
  EXPECT_EQ(internal::CleanUserName(""), "unknownuser");
}

}  // namespace
}  // namespace kelto::log
