#include "base/file/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/temp_registry.h"
#include "testing/run_binary.h"

namespace kelto::file {
namespace {

namespace fs = std::filesystem;
using internal::RegisteredPaths;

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

// A temporary file with `data` written, or a failed test.
TempFile Written(const std::string& dir, const std::string& prefix,
                 const std::string& data) {
  errors::Result<TempFile> temp = TempFile::Create(dir, prefix, ".tmp");
  EXPECT_TRUE(temp.ok()) << temp.error().Message();
  EXPECT_TRUE(temp->Write(data).ok());
  return std::move(*temp);
}

TEST(TempFileTest, IsRegisteredUntilKeptOrDiscarded) {
  testutil::TempDir dir;
  TempFileOptions options;
  options.mode = 0640;
  mode_t old_mask = umask(022);
  errors::Result<TempFile> a =
      TempFile::Create(dir.path(), "_a", "_x", options);
  umask(old_mask);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(std::regex_match(fs::path(a->path()).filename().string(),
                               std::regex("_a[0-9]+_x")))
      << a->path();
  EXPECT_EQ(
      fs::status(a->path()).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  TempFile b = Written(dir.path(), "_b", "b");
  std::vector<std::string> both = {a->path(), b.path()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(RegisteredPaths(), both);

  ASSERT_TRUE(a->Write("content").ok());
  ASSERT_TRUE(a->KeepAs(dir.Join("final"), Replace::kNo).ok());
  EXPECT_EQ(ReadFile(dir.Join("final")), "content");
  EXPECT_EQ(RegisteredPaths(), std::vector<std::string>{b.path()});

  const std::string b_path = b.path();
  { TempFile moved = std::move(b); }
  EXPECT_FALSE(fs::exists(b_path));
  EXPECT_TRUE(RegisteredPaths().empty());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"final"});
}

// Keeping without replacing leaves a file that took the name meanwhile as
// it was, and the temporary file still temporary (removed when dropped);
// replacing takes the name. Links at the name are names like any other.
TEST(TempFileTest, KeepsWithoutReplacingUnlessAsked) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("taken")) << "first";
  fs::create_symlink("nowhere", dir.Join("dangling"));
  const struct {
    std::string name;
    Replace replace;
    std::string want;  // the error, or empty
    std::string content;
  } cases[] = {
      {"taken", Replace::kNo, "file exists", "first"},
      {"dangling", Replace::kNo, "file exists", ""},
      {"free", Replace::kNo, "", "second"},
      {"taken", Replace::kYes, "", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile temp = Written(dir.path(), "_t", "second");
    const std::string temp_path = temp.path();
    errors::Error err = temp.KeepAs(dir.Join(c.name), c.replace);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(ReadFile(dir.Join(c.name)), c.content);
    } else {
      EXPECT_EQ(err.Message(),
                "rename " + temp_path + " " + dir.Join(c.name) + ": " + c.want);
      EXPECT_TRUE(errors::IsExist(err));
      if (!c.content.empty()) {
        EXPECT_EQ(ReadFile(dir.Join(c.name)), c.content);
      }
      temp.Discard();
      EXPECT_FALSE(fs::exists(temp_path));
    }
  }
  EXPECT_TRUE(RegisteredPaths().empty());
  EXPECT_TRUE(fs::is_symlink(dir.Join("dangling")));
}

TEST(TempFileTest, CreationFailures) {
  testutil::TempDir dir;
  errors::Result<TempFile> slash = TempFile::Create(dir.path(), "a/b", "");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().Message(), "pattern contains path separator");
  errors::Result<TempFile> missing =
      TempFile::Create(dir.Join("missing"), "_p", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
  EXPECT_TRUE(missing.error().Message().starts_with(
      "open " + dir.Join("missing") + "/_p"))
      << missing.error().Message();
  TempFileOptions named;
  named.name_in_errors = "out/r.yara";
  EXPECT_EQ(
      TempFile::Create(dir.Join("missing"), "_p", "", named).error().Message(),
      "open out/r.yara: no such file or directory");
  EXPECT_TRUE(RegisteredPaths().empty());
}

// Threads that create, keep and discard files at once never lose or mix up
// an entry of the registry.
TEST(TempFileTest, ThreadsShareTheRegistry) {
  testutil::TempDir dir;
  constexpr int kThreads = 8, kFiles = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        TempFile temp = Written(dir.path(), "_" + name + "_", name);
        if (i % 2 == 0) {
          EXPECT_TRUE(temp.KeepAs(dir.Join(name), Replace::kNo).ok());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(RegisteredPaths().empty());
  std::vector<std::string> names = Entries(dir.path());
  EXPECT_EQ(names.size(), size_t{kThreads * kFiles / 2});
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(dir.Join(name)), name);
  }
}

// Each signal that ends the process removes every registered file, keeps
// every other one (files already kept under their final names included)
// and then ends the process by that signal, as a parent that waits sees.
TEST(TempFileDeathTest, SignalRemovesRegisteredFilesAndEndsByIt) {
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},
               {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
               {"SIGPIPE", SIGPIPE}, {"SIGUSR1", SIGUSR1},
               {"SIGALRM", SIGALRM}, {"SIGRTMIN", SIGRTMIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::ofstream(dir.Join("unrelated")) << "keep";
    EXPECT_EXIT(
        {
          // No core file of SIGQUIT in the test's directory.
          struct rlimit no_core = {};
          setrlimit(RLIMIT_CORE, &no_core);
          RemoveTempFilesOnSignals();
          RemoveTempFilesOnSignals();  // a second call changes nothing
          TempFile kept = Written(dir.path(), "_k", "done");
          if (!kept.KeepAs(dir.Join("done"), Replace::kNo).ok()) _exit(3);
          // One file still open, one closed.
          TempFile open = Written(dir.path(), "_o", "partial");
          TempFile closed = Written(dir.path(), "_c", "partial");
          if (!closed.Close().ok()) _exit(4);
          kill(getpid(), c.signal);
          while (true) pause();
        },
        ::testing::KilledBySignal(c.signal), "");
    EXPECT_EQ(Entries(dir.path()),
              (std::vector<std::string>{"done", "unrelated"}));
    EXPECT_EQ(ReadFile(dir.Join("done")), "done");
  }
}

// A reader that goes away: the write that meets the closed pipe raises
// SIGPIPE in the writing thread, and the process still removes its files
// and dies of it instead of going on.
TEST(TempFileDeathTest, ClosedPipeRemovesFilesAndEndsByIt) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        RemoveTempFilesOnSignals();
        TempFile partial = Written(dir.path(), "_p", "partial");
        int p[2];
        if (pipe(p) != 0) _exit(3);
        close(p[0]);
        std::thread writer([&] {
          [[maybe_unused]] ssize_t n = write(p[1], "x", 1);
          _exit(5);  // not reached: the thread waits for the end
        });
        writer.join();
        _exit(6);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// While files are kept under their final names as fast as possible, a
// signal leaves every final file whole and no temporary file at all.
TEST(TempFileDeathTest, SignalDuringKeepingLosesNoFinalFile) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        RemoveTempFilesOnSignals();
        std::atomic<int> kept{0};
        std::thread writer([&] {
          for (int i = 0; i < 1000000; ++i) {
            TempFile temp =
                Written(dir.path(), "_w", "content " + std::to_string(i));
            if (!temp.KeepAs(dir.Join(std::to_string(i)), Replace::kNo).ok()) {
              _exit(3);
            }
            ++kept;
          }
        });
        while (kept < 200) std::this_thread::yield();
        kill(getpid(), SIGTERM);
        writer.join();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  std::vector<std::string> names = Entries(dir.path());
  ASSERT_GE(names.size(), 200u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = std::to_string(i);
    ASSERT_TRUE(fs::exists(dir.Join(name)));
    EXPECT_EQ(ReadFile(dir.Join(name)), "content " + name);
  }
}

// A signal the program was started with ignored (nohup's SIGHUP) stays
// ignored and removes nothing.
TEST(TempFileDeathTest, IgnoredSignalStaysIgnored) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        RemoveTempFilesOnSignals();
        TempFile temp = Written(dir.path(), "_i", "");
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  ASSERT_EQ(Entries(dir.path()).size(), 1u);
  EXPECT_TRUE(Entries(dir.path())[0].starts_with("_i"));
}

// A write past the file size limit fails with the system's reason instead
// of killing the process in the middle of it; the usual clean-up runs.
TEST(TempFileDeathTest, FileSizeLimitFailsTheWrite) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        RemoveTempFilesOnSignals();
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 1024;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        errors::Result<TempFile> temp = TempFile::Create(dir.path(), "_f", "");
        if (!temp.ok()) _exit(4);
        errors::Error err = temp->Write(std::string(4096, 'x'));
        if (err.Message() != "write " + temp->path() + ": file too large") {
          _exit(5);
        }
        temp->Discard();
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// A fault of the program itself ends it at once, without walking the
// registry, which it can no longer trust; the same signal sent by another
// process is an interruption like any other.
TEST(TempFileDeathTest, FaultsEndAtOnceButSentFaultSignalsCleanUp) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        RemoveTempFilesOnSignals();
        TempFile temp = Written(dir.path(), "_a", "");
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(Entries(dir.path()).size(), 1u);

  std::vector<int> sent_signals = {SIGABRT};
#if !defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer SIGSEGV is the sanitizer's own.
  sent_signals.push_back(SIGSEGV);
#endif
  for (int signal_number : sent_signals) {
    SCOPED_TRACE(strsignal(signal_number));
    testutil::TempDir sent;
    EXPECT_EXIT(
        {
          RemoveTempFilesOnSignals();
          TempFile temp = Written(sent.path(), "_s", "");
          pid_t self = getpid();
          pid_t child = fork();
          if (child == 0) {
            kill(self, signal_number);
            _exit(0);
          }
          while (true) pause();
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_TRUE(Entries(sent.path()).empty());
  }
}

}  // namespace
}  // namespace kelto::file
