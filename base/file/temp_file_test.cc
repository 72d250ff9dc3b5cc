#include "base/file/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/temp_registry.h"
#include "testing/alloc_fault/alloc_fault.h"
#include "testing/alloc_fault/fail_in_turn.h"
#include "testing/closed_directory.h"
#include "testing/idle_watch.h"
#include "testing/open_descriptors.h"
#include "testing/run_binary.h"
#include "testing/uncached_allocator.h"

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

// The directory at `path`, opened, or a failed test.
Directory Opened(const std::string& path) {
  errors::Result<Directory> dir = Directory::Open(path);
  if (!dir.ok()) throw std::runtime_error(dir.error().Message());
  return std::move(*dir);
}

// A temporary file with `data` written, or a failed test.
TempFile Written(const Directory& dir, const std::string& prefix,
                 const std::string& data) {
  errors::Result<TempFile> temp = TempFile::Create(dir, prefix, ".tmp");
  EXPECT_TRUE(temp.ok()) << temp.error().Message();
  EXPECT_TRUE(temp->Write(data).ok());
  return std::move(*temp);
}

// How a death test's child ends when the signal it waits for never ends
// it.
constexpr int kStillAlive = 9;

// Prepares a death test's child for `signal_number`: the signal at its
// default action (a suite started in the background of a script or under
// nohup inherits SIGINT and SIGQUIT, or SIGHUP, ignored, which the
// registry rightly leaves ignored), no core file in the test's directory,
// and a watch that ends the child with kStillAlive once it has waited
// 20 s for nothing (however slowly a loaded machine runs it), or after
// 5 min at the latest.
void PrepareChild(int signal_number) {
  signal(signal_number, SIG_DFL);
  struct rlimit no_core = {};
  setrlimit(RLIMIT_CORE, &no_core);
  testutil::EndWhenIdleFor(std::chrono::seconds(20), std::chrono::minutes(5),
                           kStillAlive);
}

// Waits for the end of a death test's child, which PrepareChild bounds.
[[noreturn]] void AwaitEnd() {
  while (true) pause();
}

// The calls of a file system that cannot rename without replacing (its
// renameat2 refuses RENAME_NOREPLACE), and the system's own link and
// removal.
int NoRenameNoReplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
int Link(int from_dir, const char* from, int to_dir, const char* to) {
  return linkat(from_dir, from, to_dir, to, 0);
}
int Unlink(int dir, const char* name) { return unlinkat(dir, name, 0); }
constexpr internal::NoReplaceCalls kWithoutRenameNoReplace = {NoRenameNoReplace,
                                                              Link, Unlink};

TEST(TempFileTest, IsRegisteredUntilKeptOrDiscarded) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  const Directory d = Opened(dir.path());
  TempFileOptions options;
  options.mode = 0640;
  mode_t old_mask = umask(022);
  errors::Result<TempFile> a = TempFile::Create(d, "_a", "_x", options);
  umask(old_mask);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(std::regex_match(fs::path(a->path()).filename().string(),
                               std::regex("_a[0-9]+_x")))
      << a->path();
  EXPECT_EQ(
      fs::status(a->path()).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  TempFile b = Written(d, "_b", "b");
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
  testutil::ExpectDescriptorsBack descriptors_back;
  const Directory d = Opened(dir.path());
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
    TempFile temp = Written(d, "_t", "second");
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

// The numbers that DrawnNumber gives TempFile::Create for its names, in
// turn, the last one for ever after.
std::vector<uint32_t> drawn_numbers;
size_t numbers_drawn = 0;

uint32_t DrawnNumber() {
  const size_t at = std::min(numbers_drawn++, drawn_numbers.size() - 1);
  return drawn_numbers[at];
}

// A name that is drawn while something exists under it is drawn again:
// whatever is there stays as it was, written or removed through no
// temporary file. Where every name drawn is taken the creation fails.
TEST(TempFileTest, TakenNameIsDrawnAgain) {
  const struct {
    const char* name;
    // Makes something at `path`.
    std::function<void(const std::string& path)> make;
    std::vector<uint32_t> numbers;
    const char* want;  // the temporary file's name, or null: no file
  } cases[] = {
      {"a file",
       [](const std::string& path) { std::ofstream(path) << "theirs, longer"; },
       {7, 8},
       "_t8.tmp"},
      {"a dangling link",
       [](const std::string& path) { fs::create_symlink("nowhere", path); },
       {7, 8},
       "_t8.tmp"},
      {"a directory",
       [](const std::string& path) { fs::create_directory(path); },
       {7, 8},
       "_t8.tmp"},
      {"a file, every name drawn",
       [](const std::string& path) { std::ofstream(path) << "theirs, longer"; },
       {7},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string taken = dir.Join("_t7.tmp");
    c.make(taken);
    const fs::file_status before = fs::symlink_status(taken);
    const Directory d = Opened(dir.path());
    drawn_numbers = c.numbers;
    numbers_drawn = 0;
    internal::SetNameNumbersForTesting(DrawnNumber);
    errors::Result<TempFile> temp = TempFile::Create(d, "_t", ".tmp");
    internal::SetNameNumbersForTesting(nullptr);
    if (c.want == nullptr) {
      ASSERT_FALSE(temp.ok()) << temp->path();
      EXPECT_EQ(temp.error().Message(),
                "open " + dir.Join("_t*.tmp") + ": file exists");
    } else {
      ASSERT_TRUE(temp.ok()) << temp.error().Message();
      EXPECT_EQ(temp->path(), dir.Join(c.want));
      EXPECT_EQ(numbers_drawn, c.numbers.size());
      ASSERT_TRUE(temp->Write("ours").ok());
      temp->Discard();
    }
    EXPECT_TRUE(RegisteredPaths().empty());
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"_t7.tmp"});
    EXPECT_EQ(fs::symlink_status(taken).type(), before.type());
    EXPECT_EQ(fs::symlink_status(taken).permissions(), before.permissions());
    if (fs::is_regular_file(fs::symlink_status(taken))) {
      EXPECT_EQ(ReadFile(taken), "theirs, longer");
    }
  }
}

// The names and contents of the files in `dir`.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : Entries(dir)) {
    contents[name] = ReadFile(dir + "/" + name);
  }
  return contents;
}

// Renames `top`/target to `top`/moved and puts a link to `top`/elsewhere in
// its place, as someone who moves a directory away under a running program
// might: the path "target" still leads to a directory, but another one.
void MoveAway(const testutil::TempDir& top) {
  fs::rename(top.Join("target"), top.Join("moved"));
  fs::create_directory_symlink(top.Join("elsewhere"), top.Join("target"));
}

// A temporary file whose directory is moved away, another one linked in
// its place, made before the move or after it, is removed from the
// directory that was opened, or kept there under the final name that the
// path's last element gives (however the rest of the path spells the
// directory). Nothing is made or removed through the link.
TEST(TempFileTest, DirectoryMovedMeanwhileKeepsItsFilesTogether) {
  using Files = std::map<std::string, std::string>;
  enum class End { kDiscard, kDrop, kKeep };
  const struct {
    const char* name;
    bool made_after_move = false;
    End end = End::kKeep;
    // Where the file is kept, below `top`, as the path spells it.
    const char* final_path = "target/new";
    Replace replace = Replace::kNo;
    // The file system cannot rename without replacing.
    bool links = false;
    const char* error = nullptr;  // how keeping fails, or null
    // What the moved directory holds afterwards.
    Files moved = {{"new", "content"}, {"old", "old"}};
  } cases[] = {
      {.name = "discarded", .end = End::kDiscard, .moved = {{"old", "old"}}},
      {.name = "dropped", .end = End::kDrop, .moved = {{"old", "old"}}},
      {.name = "kept"},
      {.name = "kept under a path spelt otherwise",
       .final_path = "./target//new"},
      {.name = "kept, replacing",
       .final_path = "target/old",
       .replace = Replace::kYes,
       .moved = {{"old", "content"}}},
      {.name = "kept without replacing, the name taken",
       .final_path = "target/old",
       .error = ": file exists",
       .moved = {{"old", "old"}}},
      {.name = "kept under no plain file name",
       .final_path = "target/..",
       .error = ": invalid argument",
       .moved = {{"old", "old"}}},
      {.name = "kept where the file system cannot rename without replacing",
       .links = true},
      {.name = "made after the move, kept", .made_after_move = true},
      {.name = "made after the move, dropped",
       .made_after_move = true,
       .end = End::kDrop,
       .moved = {{"old", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir top;
    testutil::ExpectDescriptorsBack descriptors_back;
    for (const char* name : {"target", "elsewhere"}) {
      fs::create_directory(top.Join(name));
    }
    std::ofstream(top.Join("target/old")) << "old";
    const Directory target = Opened(top.Join("target"));
    std::optional<TempFile> temp;
    if (!c.made_after_move) temp.emplace(Written(target, "_t", "content"));
    MoveAway(top);
    if (c.made_after_move) temp.emplace(Written(target, "_t", "content"));
    if (c.end == End::kDiscard) temp->Discard();
    if (c.end == End::kDrop) temp.reset();
    if (c.end == End::kKeep) {
      if (c.links) {
        internal::SetNoReplaceCallsForTesting(&kWithoutRenameNoReplace);
      }
      errors::Error err =
          temp->KeepAs(top.path() + "/" + c.final_path, c.replace);
      internal::SetNoReplaceCallsForTesting(nullptr);
      if (c.error == nullptr) {
        EXPECT_TRUE(err.ok()) << err.Message();
      } else {
        EXPECT_TRUE(err.Message().ends_with(c.error)) << err.Message();
      }
      temp.reset();
    }
    EXPECT_EQ(Contents(top.Join("moved")), c.moved);
    EXPECT_TRUE(Entries(top.Join("elsewhere")).empty());
    EXPECT_TRUE(RegisteredPaths().empty());
  }
}

// The name of `temp` in its directory.
std::string NameOf(const TempFile& temp) {
  return fs::path(temp.path()).filename().string();
}

// Makes a temporary file with `data` in `dir`, closes it and lets go of
// the Directory that it was made in.
TempFile MakeWithDirectoryGone(const std::string& dir,
                               const std::string& data) {
  std::optional<Directory> d(Opened(dir));
  TempFile temp = Written(*d, "_t", data);
  EXPECT_TRUE(temp.Close().ok());
  return temp;
}

// Makes a temporary file with "ours" in `made` as MakeWithDirectoryGone
// does, and then opens `other`, which holds a file of the same name: the
// number of a descriptor closed meanwhile would be the new one's.
struct MadeThenOther {
  TempFile temp;
  Directory other;
};
MadeThenOther MakeThenOpenOther(const std::string& made,
                                const std::string& other) {
  TempFile temp = MakeWithDirectoryGone(made, "ours");
  std::ofstream(other + "/" + NameOf(temp)) << "theirs";
  return {std::move(temp), Opened(other)};
}

// A temporary file outlives the Directory it was made in: discarded,
// dropped, kept or assigned over after that Directory is gone, it goes
// from where it was made, and nothing in a directory opened since is
// touched. The file assigned over it, made in a directory of its own whose
// Directory is gone too, goes from there in its turn, once the file it
// was moved from is gone and yet another directory has been opened.
TEST(TempFileTest, FileOutlivesItsDirectory) {
  using Files = std::map<std::string, std::string>;
  enum class End { kDiscard, kDrop, kKeep, kAssignedOver };
  const struct {
    const char* name;
    End end;
    Replace replace = Replace::kNo;
    bool links = false;  // the file system cannot rename without replacing
    Files made;          // what the directory it was made in holds after
  } cases[] = {
      {"discarded", End::kDiscard},
      {"dropped", End::kDrop},
      {"kept", End::kKeep, Replace::kNo, false, {{"final", "ours"}}},
      {"kept, replacing",
       End::kKeep,
       Replace::kYes,
       false,
       {{"final", "ours"}}},
      {"kept where the file system cannot rename without replacing",
       End::kKeep,
       Replace::kNo,
       true,
       {{"final", "ours"}}},
      {"assigned over", End::kAssignedOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir top;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string made = top.Join("made"), other = top.Join("other");
    const std::string replacing = top.Join("replacing");
    const std::string later = top.Join("later");
    for (const std::string& dir : {made, other, replacing, later}) {
      fs::create_directory(dir);
    }
    std::ofstream(other + "/final") << "theirs too";
    std::optional<MadeThenOther> files(MakeThenOpenOther(made, other));
    const Files theirs = Contents(other);
    Files later_holds;
    if (c.end == End::kAssignedOver) {
      std::optional<TempFile> replacement(
          MakeWithDirectoryGone(replacing, "replacing"));
      files->temp = std::move(*replacement);
      replacement.reset();
      // Opened once the file moved from is gone: the number of a
      // descriptor that closed with it would be this one's.
      std::ofstream(later + "/" + NameOf(files->temp)) << "theirs later";
      later_holds = Contents(later);
      const Directory opened_later = Opened(later);
      files.reset();
    }
    if (c.end == End::kDiscard) files->temp.Discard();
    if (c.end == End::kDrop) files.reset();
    if (c.end == End::kKeep) {
      if (c.links) {
        internal::SetNoReplaceCallsForTesting(&kWithoutRenameNoReplace);
      }
      errors::Error err = files->temp.KeepAs(made + "/final", c.replace);
      internal::SetNoReplaceCallsForTesting(nullptr);
      EXPECT_TRUE(err.ok()) << err.Message();
    }
    files.reset();
    EXPECT_EQ(Contents(made), c.made);
    EXPECT_EQ(Contents(other), theirs);
    EXPECT_EQ(theirs.size(), 2u);
    EXPECT_TRUE(Entries(replacing).empty());
    EXPECT_EQ(Contents(later), later_holds);
    EXPECT_TRUE(RegisteredPaths().empty());
  }
}

// A file that cannot be made says why, naming the file as asked, and
// leaves nothing open or registered.
TEST(TempFileTest, CreationFailures) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  fs::create_directory(dir.Join("full"));
  const Directory d = Opened(dir.path());
  errors::Result<TempFile> slash = TempFile::Create(d, "a/b", "");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error().Message(), "pattern contains path separator");
  EXPECT_EQ(TempFile::Create(d, "_p", "/s").error().Message(),
            "pattern contains path separator");

  errors::Result<Directory> missing = Directory::Open(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("missing") + ": no such file or directory");
  std::ofstream(dir.Join("file")) << "";
  EXPECT_EQ(Directory::Open(dir.Join("file")).error().Message(),
            "open " + dir.Join("file") + ": not a directory");
  EXPECT_EQ(
      OpenTempDirectory(dir.Join("missing"), "_p", "_s").error().Message(),
      "open " + dir.Join("missing") + "/_p*_s: no such file or directory");
  TempFileOptions named;
  named.name_in_errors = "out/r.yara";
  EXPECT_EQ(
      OpenTempDirectory(dir.Join("missing"), "_p", "", named).error().Message(),
      "open out/r.yara: no such file or directory");

  // A directory that admits no new file.
  testutil::ClosedDirectory closed(dir.Join("full"));
  if (closed.ok()) {
    const Directory full = Opened(dir.Join("full"));
    errors::Result<TempFile> refused = TempFile::Create(full, "_p", "_s");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(errors::IsPermission(refused.error()) ||
                errors::ErrnoOf(refused.error()) == EROFS)
        << refused.error().Message();
    EXPECT_TRUE(
        refused.error().Message().starts_with("open " + dir.Join("full/_p")))
        << refused.error().Message();
    EXPECT_EQ(TempFile::Create(full, "_p", "", named).error().Message(),
              "open out/r.yara: " +
                  errors::ErrnoText(errors::ErrnoOf(refused.error())));
  }
  EXPECT_TRUE(RegisteredPaths().empty());
}

// Every allocation of this thread, counted but none failed.
constexpr testutil::AllocFault kEveryAllocation = {
    .max_size = SIZE_MAX, .every = INT_MAX, .this_thread_only = true};

// Whichever allocation fails on the way, a temporary file leaves no
// descriptor open and nothing registered, and nothing on disk but a whole
// final file.
TEST(TempFileTest, AllocationFailuresLeaveNothingBehind) {
  const struct {
    const char* name;
    // Makes a file in the directory at `dir`; may leave "final" there.
    std::function<void(const std::string& dir)> work;
    const char* final_content = "";  // when it is left
  } cases[] = {
      {"kept",
       [](const std::string& dir) {
         const Directory d = Opened(dir);
         TempFileOptions options;
         options.name_in_errors = dir + "/final";
         errors::Result<TempFile> temp =
             TempFile::Create(d, "_prefix", "_suffix", options);
         if (!temp.ok() || !temp->Write("content").ok()) return;
         temp->KeepAs(dir + "/final", Replace::kNo).IgnoreError();
       },
       "content"},
      {"kept over a taken name, then dropped",
       [](const std::string& dir) {
         const Directory d = Opened(dir);
         errors::Result<TempFile> temp = TempFile::Create(d, "_p", "");
         if (!temp.ok()) return;
         temp->KeepAs(dir + "/taken", Replace::kNo).IgnoreError();
       }},
      {"discarded",
       [](const std::string& dir) {
         const Directory d = Opened(dir);
         errors::Result<TempFile> temp = TempFile::Create(d, "_p", "");
         if (temp.ok()) temp->Discard();
       }},
      {"directory opened for one file",
       [](const std::string& dir) {
         errors::Result<Directory> d = OpenTempDirectory(dir, "_p", "");
         if (!d.ok()) return;
         errors::Result<TempFile> temp = TempFile::Create(*d, "_p", "");
         if (!temp.ok()) return;
         temp->KeepAs(dir + "/final", Replace::kYes).IgnoreError();
       }},
      {"directory missing",
       [](const std::string& dir) {
         OpenTempDirectory(dir + "/missing", "_p", "").error().IgnoreError();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::ofstream(dir.Join("taken")) << "theirs";
    const std::vector<std::string> open = testutil::OpenDescriptors();
    testutil::InTurn in_turn = testutil::FailEachAllocationInTurn(
        kEveryAllocation, [&] { c.work(dir.path()); },
        [&](long) {
          EXPECT_EQ(testutil::OpenDescriptors(), open);
          EXPECT_TRUE(RegisteredPaths().empty());
          for (const std::string& name : Entries(dir.path())) {
            EXPECT_TRUE(name == "final" || name == "taken") << name;
          }
          if (fs::exists(dir.Join("final"))) {
            EXPECT_EQ(ReadFile(dir.Join("final")), c.final_content);
            fs::remove(dir.Join("final"));
          }
          EXPECT_EQ(ReadFile(dir.Join("taken")), "theirs");
        });
    EXPECT_GT(in_turn.allocations, 0);
    EXPECT_EQ(in_turn.failed, in_turn.allocations);
  }
}

// Threads that create, keep and discard files at once never lose or mix up
// an entry of the registry.
TEST(TempFileTest, ThreadsShareTheRegistry) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  const Directory d = Opened(dir.path());
  constexpr int kThreads = 8, kFiles = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        TempFile temp = Written(d, "_" + name + "_", name);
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
          PrepareChild(c.signal);
          RemoveTempFilesOnSignals();
          RemoveTempFilesOnSignals();  // a second call changes nothing
          const Directory d = Opened(dir.path());
          TempFile kept = Written(d, "_k", "done");
          if (!kept.KeepAs(dir.Join("done"), Replace::kNo).ok()) _exit(3);
          // One file still open, one closed.
          TempFile open = Written(d, "_o", "partial");
          TempFile closed = Written(d, "_c", "partial");
          if (!closed.Close().ok()) _exit(4);
          kill(getpid(), c.signal);
          AwaitEnd();
        },
        ::testing::KilledBySignal(c.signal), "");
    EXPECT_EQ(Entries(dir.path()),
              (std::vector<std::string>{"done", "unrelated"}));
    EXPECT_EQ(ReadFile(dir.Join("done")), "done");
  }
}

// The files that a signal removes go from the directory they were made
// in, moved away meanwhile and another one linked in its place, those made
// before the move and after it alike; a file kept stays there, and nothing
// is made through the link.
TEST(TempFileDeathTest, SignalRemovesFilesFromAMovedDirectory) {
  testutil::TempDir top;
  fs::create_directory(top.Join("target"));
  fs::create_directory(top.Join("elsewhere"));
  EXPECT_EXIT(
      {
        PrepareChild(SIGTERM);
        RemoveTempFilesOnSignals();
        const std::string target = top.Join("target");
        const Directory d = Opened(target);
        TempFile kept = Written(d, "_k", "done");
        if (!kept.KeepAs(target + "/done", Replace::kNo).ok()) _exit(3);
        TempFile open = Written(d, "_o", "partial");
        TempFile closed = Written(d, "_c", "partial");
        if (!closed.Close().ok()) _exit(4);
        MoveAway(top);
        TempFile kept_after = Written(d, "_k", "after");
        if (!kept_after.KeepAs(target + "/after", Replace::kNo).ok()) _exit(5);
        TempFile open_after = Written(d, "_o", "partial");
        kill(getpid(), SIGTERM);
        AwaitEnd();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(Contents(top.Join("moved")),
            (std::map<std::string, std::string>{{"after", "after"},
                                                {"done", "done"}}));
  EXPECT_TRUE(Entries(top.Join("elsewhere")).empty());
}

// A signal removes a temporary file from the directory it was made in,
// after the Directory it was made through is gone, and nothing from a
// directory opened since.
TEST(TempFileDeathTest, SignalRemovesFilesOfADirectoryGoneBefore) {
  testutil::TempDir top;
  const std::string made = top.Join("made"), other = top.Join("other");
  fs::create_directory(made);
  fs::create_directory(other);
  EXPECT_EXIT(
      {
        PrepareChild(SIGTERM);
        RemoveTempFilesOnSignals();
        MadeThenOther files = MakeThenOpenOther(made, other);
        kill(getpid(), SIGTERM);
        AwaitEnd();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(Entries(made).empty());
  const std::map<std::string, std::string> theirs = Contents(other);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs.begin()->second, "theirs");
}

// A reader that goes away: the write that meets the closed pipe raises
// SIGPIPE in the writing thread, and the process still removes its files
// and dies of it instead of going on.
TEST(TempFileDeathTest, ClosedPipeRemovesFilesAndEndsByIt) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        PrepareChild(SIGPIPE);
        RemoveTempFilesOnSignals();
        const Directory d = Opened(dir.path());
        TempFile partial = Written(d, "_p", "partial");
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
// signal to the thread that keeps them, inside the registry more often
// than not, leaves every final file whole and no temporary file at all.
TEST(TempFileDeathTest, SignalDuringKeepingLosesNoFinalFile) {
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    testutil::TempDir dir;
    EXPECT_EXIT(
        {
          PrepareChild(SIGTERM);
          RemoveTempFilesOnSignals();
          std::atomic<int> kept{0};
          const Directory d = Opened(dir.path());
          std::thread writer([&] {
            for (int i = 0; i < 1000000; ++i) {
              TempFile temp = Written(d, "_w", "content " + std::to_string(i));
              if (!temp.KeepAs(dir.Join(std::to_string(i)), Replace::kNo)
                       .ok()) {
                _exit(3);
              }
              ++kept;
            }
          });
          while (kept < 200) std::this_thread::yield();
          pthread_kill(writer.native_handle(), SIGTERM);
          AwaitEnd();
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
}

// Threads that create and discard files in `dir` and threads that
// allocate, until a signal to one of the latter ends the process.
[[noreturn]] void AllocateAndSignal(const std::string& dir) {
  PrepareChild(SIGTERM);
  // One allocator lock for every thread.
  mallopt(M_ARENA_MAX, 1);
  RemoveTempFilesOnSignals();
  const Directory d = Opened(dir);
  std::atomic<int> files{0}, allocations{0};
  std::vector<std::thread> registering, allocating;
  for (int t = 0; t < 4; ++t) {
    registering.emplace_back([&] {
      while (true) {
        TempFile temp = Written(d, "_s", "partial");
        ++files;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    allocating.emplace_back([&, t] {
      std::vector<char*> blocks(64, nullptr);
      std::minstd_rand random(t + 1);
      while (true) {
        char*& block = blocks[random() % blocks.size()];
        free(block);
        block = static_cast<char*>(malloc(1100 + random() % 8000));
        block[0] = 1;
        ++allocations;
      }
    });
  }
  while (files < 100 || allocations < 10000) std::this_thread::yield();
  for (std::thread& t : allocating) pthread_kill(t.native_handle(), SIGTERM);
  AwaitEnd();
}

// A signal that stops a thread in the middle of an allocation, holding the
// allocator's lock, while other threads create and discard files: the
// clean-up never waits for the allocator, and the process ends.
TEST(TempFileDeathTest, SignalAmidAllocationsStillEndsTheProcess) {
  // A fresh process, so that one allocator lock serves every thread and
  // every allocation takes it. Its child runs the test again from the
  // start, and takes the directory from the environment rather than make
  // its own.
  testutil::UncachedAllocatorInChildren uncached;
  constexpr char kDirVariable[] = "KELTO_TEST_ALLOCATIONS_DIR";
  std::optional<testutil::TempDir> top;
  std::string dir;
  if (const char* parent = getenv(kDirVariable)) {
    dir = parent;
  } else {
    top.emplace();
    dir = top->path();
    setenv(kDirVariable, dir.c_str(), 1);
  }
  const std::string shallow = dir;
  // Paths too long for the allocator's fast bins: every entry of the
  // registry is freed, as it is allocated, under the allocator's lock.
  for (int i = 0; i < 15; ++i) dir += "/" + std::string(200, 'd');
  fs::create_directories(dir);
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(AllocateAndSignal(dir), ::testing::KilledBySignal(SIGTERM), "");
    size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(shallow)) {
      left += e.is_directory() ? 0 : 1;
    }
    EXPECT_EQ(left, 0u);
  }
  unsetenv(kDirVariable);
}

// A signal the program was started with ignored (nohup's SIGHUP) stays
// ignored and removes nothing.
TEST(TempFileDeathTest, IgnoredSignalStaysIgnored) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        RemoveTempFilesOnSignals();
        const Directory d = Opened(dir.path());
        TempFile temp = Written(d, "_i", "");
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
        const Directory d = Opened(dir.path());
        errors::Result<TempFile> temp = TempFile::Create(d, "_f", "");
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
// registry, which it can no longer trust, as does an abort in the middle
// of the registry's work; the same signal sent by another process is an
// interruption like any other.
TEST(TempFileDeathTest, FaultsEndAtOnceButSentFaultSignalsCleanUp) {
  const struct {
    const char* name;
    int signal;
    void (*fault)();
  } faults[] = {
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer SIGSEGV is the sanitizer's own.
    {"write through a null pointer", SIGSEGV,
     [] {
       volatile int* volatile nowhere = nullptr;
       *nowhere = 1;
     }},
#endif
    {"raised SIGILL", SIGILL, [] { raise(SIGILL); }},
    // The abort cannot wait for the lock that its own thread holds.
    {"abort under the registry's lock", SIGABRT,
     [] {
       internal::HoldOffCleanUp held_off;
       abort();
     }},
  };
  for (const auto& c : faults) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    EXPECT_EXIT(
        {
          PrepareChild(c.signal);
          RemoveTempFilesOnSignals();
          const Directory d = Opened(dir.path());
          TempFile temp = Written(d, "_a", "");
          c.fault();
          AwaitEnd();
        },
        ::testing::KilledBySignal(c.signal), "");
    EXPECT_EQ(Entries(dir.path()).size(), 1u);
  }

  std::vector<int> sent_signals = {SIGABRT};
#if !defined(__SANITIZE_ADDRESS__)
  sent_signals.push_back(SIGSEGV);
#endif
  for (int signal_number : sent_signals) {
    SCOPED_TRACE(strsignal(signal_number));
    testutil::TempDir sent;
    EXPECT_EXIT(
        {
          PrepareChild(signal_number);
          RemoveTempFilesOnSignals();
          const Directory d = Opened(sent.path());
          TempFile temp = Written(d, "_s", "");
          pid_t self = getpid();
          pid_t child = fork();
          if (child == 0) {
            kill(self, signal_number);
            _exit(0);
          }
          AwaitEnd();
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_TRUE(Entries(sent.path()).empty());
  }
}

// Set once a keeping is inside SlowLink. Waited for asleep, as `ending`
// is: a child that waits for what never comes is then idle, which its
// watch (PrepareChild) ends within seconds instead of the minutes that a
// busy child is given.
std::atomic<bool> in_slow_link{false};

// Set just before a death test's child ends itself.
std::atomic<bool> ending{false};

// How a death test's child ends whose keeping never got to the slow link.
constexpr int kKeepingMissedTheLink = 10;

// Holds the registry's lock from inside a keeping until the child has
// begun to end, and 3 s longer, as a thread preempted there on a loaded
// machine would.
const internal::NoReplaceCalls kSlowLink = {
    NoRenameNoReplace,
    [](int from_dir, const char* from, int to_dir, const char* to) {
      in_slow_link = true;
      in_slow_link.notify_all();
      ending.wait(false);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return Link(from_dir, from, to_dir, to);
    },
    Unlink,
};

// Whether a thread of this process waits inside a write to standard
// error.
bool WritingStandardError() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool writing = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // "<number> <first argument> ...", in decimal and then in hex.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
    long number = -1;
    std::string fd;
    if (in >> number >> fd && number == SYS_write && fd == "0x2") {
      writing = true;
      break;
    }
  }
  closedir(dir);
  return writing;
}

// An uncaught exception, whose report goes to standard error.
void Throw() {
  std::thread([] { throw std::runtime_error("no room"); }).join();
}

// An uncaught exception whose report meets a pipe that nobody reads any
// more.
void ThrowToClosedPipe() {
  int p[2];
  if (pipe(p) != 0) _exit(3);
  close(p[0]);
  dup2(p[1], STDERR_FILENO);
  Throw();
}

// An uncaught exception whose report waits for a full pipe that nobody
// reads, and a SIGTERM that comes while it waits.
void ThrowToStalledPipeThenTerminate() {
  int p[2];
  if (pipe2(p, O_NONBLOCK) != 0) _exit(3);
  while (write(p[1], "x", 1) == 1) {
  }
  if (errno != EAGAIN || fcntl(p[1], F_SETFL, 0) != 0) _exit(3);
  dup2(p[1], STDERR_FILENO);
  std::thread([] {
    while (!WritingStandardError()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(getpid(), SIGTERM);
  }).detach();
  Throw();
}

// What else goes on in the child while it ends.
enum class Busy {
  kNo,
  kKeeping,  // another thread keeps a file, slowly
  kCleanUp,  // a SIGTERM's clean-up races with the end
};

// Registers two files in `dir`, one of them being kept by another thread
// or a signal's clean-up under way as `busy` says, and ends by `end`.
[[noreturn]] void EndWithFiles(const std::string& dir, Busy busy,
                               void (*end)()) {
  PrepareChild(SIGABRT);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  RemoveTempFilesOnSignals();
  const Directory d = Opened(dir);
  TempFile temp = Written(d, "_a", "");
  TempFile kept = Written(d, "_k", "");
  if (busy == Busy::kKeeping) {
    internal::SetNoReplaceCallsForTesting(&kSlowLink);
    std::thread([&] {
      errors::Error err = kept.KeepAs(dir + "/final", Replace::kNo);
      if (!in_slow_link) {
        // Nothing holds the registry, and nothing ever will: say so now.
        const std::string why = err.ok() ? "kept" : err.Message();
        fprintf(stderr, "keeping ended without the slow link: %s\n",
                why.c_str());
        _exit(kKeepingMissedTheLink);
      }
    }).detach();
    in_slow_link.wait(false);
  }
  if (busy == Busy::kCleanUp) {
    // The signal goes to a thread of its own: this one, and every thread
    // it starts, blocks it, and goes on to its end.
    std::thread([] {
      while (true) pause();
    }).detach();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    kill(getpid(), SIGTERM);
  }
  ending = true;
  ending.notify_all();
  end();
  AwaitEnd();
}

// The program's own abort, and an uncaught exception, which ends it by
// abort, remove the registered files first, after a thread that holds the
// registry's lock has let go, however long that takes. A report that
// meets a closed pipe ends the process by SIGPIPE, one that waits for a
// stalled pipe leaves it to a later SIGTERM; and where a signal's clean-up
// and an abort meet, one of them ends the process. Never is a file left.
TEST(TempFileDeathTest, AbortRemovesFilesOnceTheRegistryIsFree) {
  const struct {
    const char* name;
    void (*end)();
    int signal;          // what ends the child
    const char* report;  // a pattern of what the child prints
  } ends[] = {
      {"abort", [] { abort(); }, SIGABRT, ""},
      {"uncaught exception", Throw, SIGABRT,
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"uncaught exception, standard error a closed pipe", ThrowToClosedPipe,
       SIGPIPE, ""},
      {"uncaught exception, standard error a stalled pipe, then SIGTERM",
       ThrowToStalledPipeThenTerminate, SIGTERM, ""},
  };
  const struct {
    Busy busy;
    const char* name;
    std::vector<std::string> left;
  } registries[] = {
      {Busy::kNo, "registry free", {}},
      // The keeping ends before the files go: only its final name stays.
      {Busy::kKeeping, "registry busy for a while", {"final"}},
      {Busy::kCleanUp, "a signal's clean-up under way", {}},
  };
  for (const auto& c : ends) {
    for (const auto& r : registries) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      testutil::TempDir dir;
      const int end_signal = c.signal;
      const bool clean_up = r.busy == Busy::kCleanUp;
      auto ended = [end_signal, clean_up](int status) {
        return WIFSIGNALED(status) &&
               (WTERMSIG(status) == end_signal ||
                (clean_up && WTERMSIG(status) == SIGTERM));
      };
      EXPECT_EXIT(EndWithFiles(dir.path(), r.busy, c.end), ended,
                  clean_up ? "" : c.report);
      std::vector<std::string> left;
      for (const std::string& name : Entries(dir.path())) {
        left.push_back(name.starts_with("_a")   ? "_a"
                       : name.starts_with("_k") ? "_k"
                                                : name);
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, r.left);
    }
  }
}

// Sends SIGTERM to the calling thread.
void SignalThisThread() { pthread_kill(pthread_self(), SIGTERM); }

// Has another process send SIGABRT to this one, which only the calling
// thread (of those that take signals) may receive.
void AbortFromOutside() {
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) {
    kill(self, SIGABRT);
    _exit(0);
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The signal that the registry's holder receives.
void (*poke)() = nullptr;

// Keeps a file, receiving the signal in the middle.
const internal::NoReplaceCalls kPokedLink = {
    NoRenameNoReplace,
    [](int from_dir, const char* from, int to_dir, const char* to) {
      poke();
      return Link(from_dir, from, to_dir, to);
    },
    Unlink,
};

// A signal that the thread which holds the registry's lock receives ends
// the process once it has let go: the work done meanwhile is whole, and
// the registered files are removed.
TEST(TempFileDeathTest, SignalToTheRegistrysHolderEndsTheProcessAfterwards) {
  const struct {
    const char* name;
    void (*poke)();
    int signal;
  } signals[] = {
      {"SIGTERM sent to the thread", SignalThisThread, SIGTERM},
      {"SIGABRT sent by another process", AbortFromOutside, SIGABRT},
  };
  const struct {
    const char* name;
    bool keeping;  // else held off
  } holders[] = {{"clean-up held off", false}, {"keeping", true}};
  for (const auto& s : signals) {
    for (const auto& h : holders) {
      SCOPED_TRACE(std::string(s.name) + ", " + h.name);
      testutil::TempDir dir;
      const std::string whole = dir.Join("whole");
      EXPECT_EXIT(
          {
            PrepareChild(s.signal);
            RemoveTempFilesOnSignals();
            poke = s.poke;
            const Directory d = Opened(dir.path());
            TempFile temp = Written(d, "_a", "");
            if (h.keeping) {
              internal::SetNoReplaceCallsForTesting(&kPokedLink);
              TempFile kept = Written(d, "_k", "content");
              if (!kept.KeepAs(whole, Replace::kNo).ok()) _exit(3);
            } else {
              internal::HoldOffCleanUp held_off;
              poke();
              const int fd = open(whole.c_str(), O_WRONLY | O_CREAT, 0600);
              if (fd < 0 || write(fd, "content", 7) != 7 || close(fd) != 0) {
                _exit(3);
              }
            }
            AwaitEnd();
          },
          ::testing::KilledBySignal(s.signal), "");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"whole"});
      EXPECT_EQ(ReadFile(whole), "content");
    }
  }
}

// A file system that cannot rename without replacing, and maybe not link
// either, played through the registry's seam; the calls are recorded.
struct NoRenameNoReplaceFs {
  int link_errno = 0;  // 0: links
  // The removal of the temporary name after the link fails with it.
  int unlink_errno = 0;
  // Put at the final name before that failure, as another writer would.
  const char* theirs = nullptr;
  int rename_errno = EINVAL;
  std::string final_path;
  std::vector<std::string> calls;
};

NoRenameNoReplaceFs* the_fs = nullptr;

const internal::NoReplaceCalls kFakeCalls = {
    [](int, const char*, int, const char*) {
      the_fs->calls.push_back("renameat2");
      errno = the_fs->rename_errno;
      return -1;
    },
    [](int from_dir, const char* from, int to_dir, const char* to) {
      the_fs->calls.push_back("link");
      if (the_fs->link_errno != 0) {
        errno = the_fs->link_errno;
        return -1;
      }
      return Link(from_dir, from, to_dir, to);
    },
    [](int dir, const char* name) {
      const bool final = name == fs::path(the_fs->final_path).filename();
      the_fs->calls.push_back(final ? "unlink final" : "unlink temporary");
      if (!final && the_fs->unlink_errno != 0) {
        if (the_fs->theirs != nullptr) {
          std::ofstream(the_fs->final_path + ".theirs") << the_fs->theirs;
          fs::rename(the_fs->final_path + ".theirs", the_fs->final_path);
        }
        errno = the_fs->unlink_errno;
        return -1;
      }
      return Unlink(dir, name);
    },
};

TEST(TempFileTest, KeepsWithoutReplacingWhereTheFileSystemCannotRename) {
  testutil::ExpectDescriptorsBack descriptors_back;
  const struct {
    const char* name;
    NoRenameNoReplaceFs fake;
    const char* final_name;
    std::string want;     // the error's reason, or empty
    const char* content;  // at the final name afterwards, or null: none
    std::vector<std::string> calls;
  } cases[] = {
      {"links, name free",
       {},
       "free",
       "",
       "second",
       {"renameat2", "link", "unlink temporary"}},
      {"links, name taken",
       {.rename_errno = ENOSYS},
       "taken",
       "file exists",
       "first",
       {"renameat2", "link"}},
      {"no links, name free",
       {.link_errno = EPERM},
       "free",
       "",
       "second",
       {"renameat2", "link"}},
      {"no links, name taken",
       {.link_errno = EPERM},
       "taken",
       "file exists",
       "first",
       {"renameat2", "link"}},
      {"no links, dangling link at the name",
       {.link_errno = EPERM},
       "dangling",
       "file exists",
       nullptr,
       {"renameat2", "link"}},
      {"temporary name not removed",
       {.unlink_errno = EIO},
       "free",
       "input/output error",
       nullptr,
       {"renameat2", "link", "unlink temporary", "unlink final"}},
      {"temporary name not removed, final name taken meanwhile",
       {.unlink_errno = EIO, .theirs = "theirs"},
       "free",
       "input/output error",
       "theirs",
       {"renameat2", "link", "unlink temporary"}},
      {"other failure of the rename",
       {.rename_errno = EACCES},
       "free",
       "permission denied",
       nullptr,
       {"renameat2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::ofstream(dir.Join("taken")) << "first";
    fs::create_symlink("nowhere", dir.Join("dangling"));
    NoRenameNoReplaceFs fake = c.fake;
    fake.final_path = dir.Join(c.final_name);
    the_fs = &fake;
    internal::SetNoReplaceCallsForTesting(&kFakeCalls);
    const Directory d = Opened(dir.path());
    TempFile temp = Written(d, "_t", "second");
    const std::string temp_path = temp.path();
    errors::Error err = temp.KeepAs(fake.final_path, Replace::kNo);
    internal::SetNoReplaceCallsForTesting(nullptr);
    the_fs = nullptr;
    EXPECT_EQ(fake.calls, c.calls);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_FALSE(fs::exists(temp_path));
    } else {
      EXPECT_EQ(err.Message(),
                "rename " + temp_path + " " + fake.final_path + ": " + c.want);
      EXPECT_EQ(ReadFile(temp_path), "second");
      EXPECT_EQ(RegisteredPaths(), std::vector<std::string>{temp_path});
      temp.Discard();
      EXPECT_FALSE(fs::exists(temp_path));
    }
    EXPECT_TRUE(RegisteredPaths().empty());
    if (c.content == nullptr) {
      EXPECT_FALSE(fs::is_regular_file(fake.final_path));
    } else {
      EXPECT_EQ(ReadFile(fake.final_path), c.content);
    }
    std::vector<std::string> want_entries = {"dangling", "taken"};
    if (std::string(c.final_name) == "free" && c.content != nullptr) {
      want_entries = {"dangling", "free", "taken"};
    }
    EXPECT_EQ(Entries(dir.path()), want_entries);
  }
}

}  // namespace
}  // namespace kelto::file
