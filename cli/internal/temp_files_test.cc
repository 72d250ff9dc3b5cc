/*
 * Checks the temporary file registry in two ways: in this process, by comparing the registered
 * paths and the directory after each operation, and in death tests, where a child process installs
 * the handlers and signals itself while the parent inspects the exit status and the files left.
 * RemoveOnSignals runs only in those children, so the test process keeps its own signal handling.
 * Each case works in its own temporary directory.
 */
#include "cli/internal/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_binary.h"

namespace kelto::cli::tempfiles {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns void, as the ASSERT macros require; a failed one leaves only this helper, so the caller
// goes on.
void WriteAndClose(int fd, const std::string& data) {
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ASSERT_EQ(close(fd), 0);
}

// Takes one file through exclusive creation and rename, another through a template and removal.
// The path `b` is never created, so removing it must fail and leave the registry empty.
TEST(TempFilesTest, KeepsTrackOfEachFileUntilRenamedOrRemoved) {
  testutil::TempDir dir;
  const std::string a = dir.Join("a.tmp"), b = dir.Join("b.tmp");
  const std::string final_path = dir.Join("final");
  std::ofstream(final_path) << "old";

  WriteAndClose(CreateExclusive(a, O_WRONLY, 0600), "new");
  std::string templ = dir.Join(".c.XXXXXX");
  int fd = CreateFromTemplate(&templ);
  ASSERT_GE(fd, 0);
  close(fd);
  // The template string was rewritten in place with the chosen name, which is also the path
  // registered.
  EXPECT_NE(templ, dir.Join(".c.XXXXXX"));
  EXPECT_EQ((fs::status(templ).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> both = {a, templ};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Registered(), both);

  // An existing file is neither opened nor registered.
  errno = 0;
  EXPECT_EQ(CreateExclusive(final_path, O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(final_path), "old");
  EXPECT_EQ(Registered(), both);

  // A failed rename keeps the file registered, with errno of the rename.
  errno = 0;
  EXPECT_EQ(RenameToFinal(a, dir.Join("missing/final")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Registered(), both);

  EXPECT_EQ(RenameToFinal(a, final_path), 0);
  EXPECT_EQ(ReadFile(final_path), "new");
  EXPECT_EQ(Registered(), std::vector<std::string>{templ});

  EXPECT_EQ(Remove(templ), 0);
  EXPECT_FALSE(fs::exists(templ));
  errno = 0;
  EXPECT_EQ(Remove(b), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Registered().empty());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"final"});
}

// Each signal removes every registered file, keeps every other one (files
// already renamed to their final names included) and ends the process with
// 128 + the signal number.
TEST(TempFilesDeathTest, SignalRemovesRegisteredFilesAndExits) {
  // On Linux SIGINT, SIGTERM and SIGHUP are 2, 15 and 1, so the expected statuses are 130, 143 and
  // 129.
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::ofstream(dir.Join("unrelated")) << "keep";
    EXPECT_EXIT(
        {
          RemoveOnSignals();
          RemoveOnSignals();  // a second call changes nothing
          WriteAndClose(
              CreateExclusive(dir.Join("renamed.tmp"), O_WRONLY, 0600), "done");
          RenameToFinal(dir.Join("renamed.tmp"), dir.Join("done"));
          // One file still open, one closed.
          int open_fd = CreateExclusive(dir.Join("open.tmp"), O_WRONLY, 0600);
          [[maybe_unused]] ssize_t n = write(open_fd, "partial", 7);
          std::string templ = dir.Join(".closed.XXXXXX");
          close(CreateFromTemplate(&templ));
          kill(getpid(), c.signal);
          while (true) pause();
        },
        ::testing::ExitedWithCode(128 + c.signal), "");
    // Neither the still open file nor the closed one is left: unlinking does not need the
    // descriptor closed.
    EXPECT_EQ(Entries(dir.path()),
              (std::vector<std::string>{"done", "unrelated"}));
    EXPECT_EQ(ReadFile(dir.Join("done")), "done");
  }
}

// While files are renamed to their final names as fast as possible, a
// signal leaves every final file whole and no temporary file at all.
TEST(TempFilesDeathTest, SignalDuringRenamesLosesNoFinalFile) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        RemoveOnSignals();
        std::atomic<int> renamed{0};
        std::thread writer([&] {
          // Enough files that the writer should still be renaming when the signal arrives;
          // finishing them all would end in _exit(0) and fail the status check.
          for (int i = 0; i < 1000000; ++i) {
            std::string temp = dir.Join(std::to_string(i) + ".tmp");
            int fd = CreateExclusive(temp, O_WRONLY, 0600);
            std::string data = "content " + std::to_string(i);
            [[maybe_unused]] ssize_t n = write(fd, data.data(), data.size());
            close(fd);
            RenameToFinal(temp, dir.Join(std::to_string(i)));
            // Counted only after the rename, so once the main thread sees 200, at least 200 final
            // files exist.
            ++renamed;
          }
        });
        while (renamed < 200) std::this_thread::yield();
        kill(getpid(), SIGTERM);
        writer.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
  std::vector<std::string> names = Entries(dir.path());
  ASSERT_GE(names.size(), 200u);
  // One thread renames the files in rising order, so the names must be 0 to size - 1 without a
  // gap. A leftover temporary file breaks this: with 250 entries of which one is 249.tmp, no file
  // named 249 exists and the last round fails.
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = std::to_string(i);
    ASSERT_TRUE(fs::exists(dir.Join(name)));
    EXPECT_EQ(ReadFile(dir.Join(name)), "content " + name);
  }
}

// A signal the program was started with ignored (nohup's SIGHUP) stays
// ignored and removes nothing.
TEST(TempFilesDeathTest, IgnoredSignalStaysIgnored) {
  testutil::TempDir dir;
  // Status 7 comes from the child's own _exit after the wait, whereas a clean-up would end it with
  // 128 + SIGHUP, 129 on Linux.
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        RemoveOnSignals();
        close(CreateExclusive(dir.Join("kept.tmp"), O_WRONLY, 0600));
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"kept.tmp"});
}

}  // namespace
}  // namespace kelto::cli::tempfiles
