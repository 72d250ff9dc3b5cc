#include "base/file/write_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/regular_file.h"
#include "base/file/temp_file.h"
#include "base/file/temp_registry.h"
#include "base/file/write_in_place.h"
#include "testing/alloc_fault/fail_in_turn.h"
#include "testing/closed_directory.h"
#include "testing/idle_watch.h"
#include "testing/open_descriptors.h"
#include "testing/run_binary.h"

namespace kelto::file {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CountEntries(const std::string& dir) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Writes `data` over the existing file at `path` in place, through its
// directory opened for it.
errors::Error WriteInPlace(const std::string& path, std::string_view data,
                           const WriteOptions& options) {
  const fs::path p(path);
  errors::Result<Directory> dir = Directory::Open(p.parent_path());
  if (!dir.ok()) return dir.error();
  return internal::WriteInPlace(*dir, p.filename(), path, data, options);
}

// Following links writes the file at the end of the chain and keeps the
// links; without it a link at the name is replaced, never written through.
TEST(WriteFileTest, LinksAreFollowedOnlyWhenAsked) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  fs::create_directories(dir.Join("real"));
  std::ofstream(dir.Join("real/file")) << "old";
  fs::create_symlink("real/file", dir.Join("one"));
  fs::create_symlink("one", dir.Join("two"));

  WriteOptions follow;
  follow.follow_links = true;
  ASSERT_TRUE(WriteFile(dir.Join("two"), "new", follow).ok());
  EXPECT_EQ(ReadFile(dir.Join("real/file")), "new");
  EXPECT_TRUE(fs::is_symlink(dir.Join("two")));
  EXPECT_TRUE(fs::is_symlink(dir.Join("one")));

  ASSERT_TRUE(WriteFile(dir.Join("two"), "own", WriteOptions()).ok());
  EXPECT_FALSE(fs::is_symlink(dir.Join("two")));
  EXPECT_EQ(ReadFile(dir.Join("two")), "own");
  EXPECT_EQ(ReadFile(dir.Join("real/file")), "new");
  EXPECT_EQ(CountEntries(dir.path()), 3u);
  EXPECT_EQ(CountEntries(dir.Join("real")), 1u);
  EXPECT_TRUE(internal::RegisteredPaths().empty());
}

// Writing through a link must not replace what the link points to when
// that is no regular file (credentials.yaml -> /dev/null, say).
TEST(WriteFileTest, WritesThroughLinksOnlyToRegularFiles) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir.Join("link.yaml"));
  WriteOptions follow;
  follow.follow_links = true;
  for (const std::string name : {"link.yaml", "fifo"}) {
    SCOPED_TRACE(name);
    errors::Error err = WriteFile(dir.Join(name), "a: 1\n", follow);
    EXPECT_EQ(err.Message(),
              "open " + dir.Join("fifo") + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir.Join("fifo")));
  }
  EXPECT_TRUE(fs::is_symlink(dir.Join("link.yaml")));
  // Only the FIFO and the link: no temporary file is left.
  EXPECT_EQ(CountEntries(dir.path()), 2u);
}

// Without replacing, a file that exists under the name stays and the write
// fails with the name taken; errors can name the target instead of the
// temporary file.
TEST(WriteFileTest, ReplacesOnlyWhenAsked) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  std::ofstream(dir.Join("r.yara")) << "first";
  WriteOptions keep;
  keep.replace = Replace::kNo;
  keep.errors_name_target = true;
  errors::Error err = WriteFile(dir.Join("r.yara"), "second", keep);
  EXPECT_EQ(err.Message(), "rename " + dir.Join("r.yara") + ": file exists");
  EXPECT_TRUE(errors::IsExist(err));
  EXPECT_EQ(ReadFile(dir.Join("r.yara")), "first");
  EXPECT_EQ(CountEntries(dir.path()), 1u);

  keep.replace = Replace::kYes;
  keep.mode = 0664;
  mode_t old_mask = umask(002);
  ASSERT_TRUE(WriteFile(dir.Join("r.yara"), "second", keep).ok());
  umask(old_mask);
  EXPECT_EQ(ReadFile(dir.Join("r.yara")), "second");
  EXPECT_EQ(fs::status(dir.Join("r.yara")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read);

  EXPECT_EQ(
      WriteFile(dir.Join("missing/r.yara"), "x", keep).Message(),
      "open " + dir.Join("missing/r.yara") + ": no such file or directory");
}

// A directory that admits no new file: the existing file is written in
// place when that is asked for, else the write fails and the file stays.
TEST(WriteFileTest, ClosedDirectoryWritesInPlaceWhenAsked) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  const std::string path = dir.Join("credentials.yaml");
  std::ofstream(path) << "auth_token: secret\n";
  ::chmod(path.c_str(), 0640);
  testutil::ClosedDirectory closed(dir.path());
  if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";

  WriteOptions options;
  options.sync = true;
  options.temp_prefix = ".credentials.yaml.";
  errors::Error refused = WriteFile(path, "auth_token: \"\"\n", options);
  EXPECT_TRUE(
      refused.Message().starts_with("open " + dir.Join(".credentials.yaml.")))
      << refused.Message();
  EXPECT_EQ(ReadFile(path), "auth_token: secret\n");

  options.in_place_when_directory_is_closed = true;
  errors::Error err = WriteFile(path, "auth_token: \"\"\n", options);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ReadFile(path), "auth_token: \"\"\n");
  // Written in place, the file keeps its permissions.
  EXPECT_EQ(
      fs::status(path).permissions() & fs::perms::all,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A file that does not exist yet cannot be written in place.
  EXPECT_FALSE(WriteFile(dir.Join("new.yaml"), "x", options).ok());
  EXPECT_FALSE(fs::exists(dir.Join("new.yaml")));
}

// Whichever allocation fails on the way, a write leaves no descriptor open,
// nothing registered and no temporary file, and the file either as it was
// or whole with its new content.
TEST(WriteFileTest, AllocationFailuresLeaveTheFileWholeAndNothingOpen) {
  // Longer than a short string holds without the heap: reading it in
  // allocates.
  const std::string old = "old content, longer than a short string's room\n";
  testutil::TempDir dir;
  fs::create_directories(dir.Join("closed"));
  std::ofstream(dir.Join("closed/kelto.yaml")) << old;
  testutil::ClosedDirectory closed(dir.Join("closed"));
  WriteOptions config;
  config.sync = true;
  config.follow_links = true;
  config.in_place_when_directory_is_closed = true;
  config.in_place_takes_mode = true;
  WriteOptions rule;
  rule.mode = 0664;
  rule.replace = Replace::kNo;
  rule.temp_prefix = "_inprogress";
  rule.errors_name_target = true;
  const struct {
    const char* name;
    std::string dir;  // below `dir`
    const char* file;
    const WriteOptions& options;
    bool through_directory;  // else by its path
  } cases[] = {
      {"by path, through a link, synced", "", "link.yaml", config, false},
      {"by path, the name taken", "", "taken.yara", rule, false},
      {"through the directory", "", "r.yara", rule, true},
      {"through the directory, the name taken", "", "taken.yara", rule, true},
      {"in place", "closed", "kelto.yaml", config, false},
      {"in a missing directory", "missing", "kelto.yaml", config, false},
  };
  std::ofstream(dir.Join("target.yaml")) << old;
  fs::create_symlink("target.yaml", dir.Join("link.yaml"));
  std::ofstream(dir.Join("taken.yara")) << old;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dir == "closed" && !closed.ok()) continue;
    const std::string in = c.dir.empty() ? dir.path() : dir.Join(c.dir);
    // Where the content lands: the link's target for the link.
    const std::string written =
        in + "/" +
        (c.file == std::string("link.yaml") ? "target.yaml" : c.file);
    const std::vector<std::string> open = testutil::OpenDescriptors();
    const bool existed = fs::exists(written);
    const size_t entries = fs::exists(in) ? CountEntries(in) : 0;
    auto write = [&] {
      if (!c.through_directory) {
        WriteFile(in + "/" + c.file, "new", c.options).IgnoreError();
        return;
      }
      errors::Result<Directory> d = Directory::Open(in);
      if (d.ok()) WriteFile(*d, c.file, "new", c.options).IgnoreError();
    };
    testutil::InTurn in_turn = testutil::FailEachAllocationInTurn(
        {.max_size = SIZE_MAX, .every = INT_MAX, .this_thread_only = true},
        write, [&](long) {
          EXPECT_EQ(testutil::OpenDescriptors(), open);
          EXPECT_TRUE(internal::RegisteredPaths().empty());
          if (!fs::exists(in)) return;
          // Back to the start for the next run.
          if (fs::exists(written)) {
            const std::string content = ReadFile(written);
            EXPECT_TRUE(content == "new" || (existed && content == old))
                << content;
            if (existed) {
              std::ofstream(written, std::ios::trunc) << old;
            } else {
              fs::remove(written);
            }
          }
          EXPECT_EQ(CountEntries(in), entries);
        });
    EXPECT_GT(in_turn.allocations, 0);
  }
}

// A file written and synced is synced in the directory that it was moved
// into, through that directory's descriptor: a link put in the path's place
// meanwhile leads the sync nowhere else. (The sync opens the directory
// again, which inotify sees.)
TEST(WriteFileTest, SyncsTheDirectoryThatTheFileWentInto) {
  testutil::TempDir top;
  testutil::ExpectDescriptorsBack descriptors_back;
  fs::create_directories(top.Join("target"));
  fs::create_directories(top.Join("elsewhere"));
  ScopedFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  // The watches on the moved directory and on the one behind the link,
  // made as the file is kept: only what comes after counts.
  static struct {
    std::string top;
    int watch = -1;
    int moved = -1, elsewhere = -1;
  } swap;
  swap = {.top = top.path(), .watch = watch.get()};
  static const internal::NoReplaceCalls kSwapThenRename = {
      [](int from_dir, const char* from, int to_dir, const char* to) {
        fs::rename(swap.top + "/target", swap.top + "/moved");
        fs::create_directory_symlink(swap.top + "/elsewhere",
                                     swap.top + "/target");
        swap.moved = ::inotify_add_watch(
            swap.watch, (swap.top + "/moved").c_str(), IN_OPEN);
        swap.elsewhere = ::inotify_add_watch(
            swap.watch, (swap.top + "/elsewhere").c_str(), IN_OPEN);
        return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
      },
      [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::linkat(from_dir, from, to_dir, to, 0);
      },
      [](int dir, const char* name) { return ::unlinkat(dir, name, 0); },
  };
  WriteOptions options;
  options.sync = true;
  options.replace = Replace::kNo;
  internal::SetNoReplaceCallsForTesting(&kSwapThenRename);
  errors::Error err = WriteFile(top.Join("target/kelto.yaml"), "new", options);
  internal::SetNoReplaceCallsForTesting(nullptr);
  // The directories that were opened themselves, by their watch, before
  // the test looks into them.
  std::map<int, int> opened;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR) &&
          event->len == 0) {
        ++opened[event->wd];
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ReadFile(top.Join("moved/kelto.yaml")), "new");
  EXPECT_EQ(CountEntries(top.Join("elsewhere")), 0u);
  EXPECT_EQ(opened, (std::map<int, int>{{swap.moved, 1}}));
}

// Written in place under a file size limit that the new content passes,
// the file fails with the system's reason and stays byte for byte as it
// was, whether the new content is longer, shorter or as long: the limit
// stops even writes over old bytes. Within the limit the new content is
// all there, cut to its length, with the file's own mode or the one asked.
TEST(WriteFileDeathTest, InPlaceWriteFailsWithTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string old_content;
    std::string new_content;
    rlim_t limit;
    bool takes_mode;
    std::string error;  // after "write <path>: "; empty: written
    mode_t want_mode;
  };
  const std::string creds = "auth_token: t\nuser_id: u\norganization_id: o\n";
  const std::string cleared =
      "auth_token: \"\"\nuser_id: \"\"\norganization_id: \"\"\n";
  const Case cases[] = {
      {"longer, no size at all", creds, cleared, 0, false, "file too large",
       0640},
      {"longer, past the limit", std::string(150, 'o'), std::string(200, 'n'),
       175, false, "file too large", 0640},
      {"shorter, past the limit", std::string(150, 'o'), std::string(100, 'n'),
       64, true, "file too large", 0640},
      {"as long, past the limit", std::string(150, 'o'), std::string(150, 'n'),
       64, false, "file too large", 0640},
      {"shorter, within the limit", std::string(150, 'o'),
       std::string(100, 'n'), 1024, false, "", 0640},
      {"longer, within the limit", std::string(100, 'o'), std::string(150, 'n'),
       4096, false, "", 0640},
      {"takes the mode asked", std::string(100, 'o'), std::string(50, 'n'),
       4096, true, "", 0600},
      {"emptied", std::string(100, 'o'), "", 0, false, "", 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("kelto.yaml");
    std::ofstream(path, std::ios::binary) << c.old_content;
    ::chmod(path.c_str(), 0640);
    testutil::ClosedDirectory closed(dir.path());
    if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
    WriteOptions options;
    options.sync = true;
    options.in_place_when_directory_is_closed = true;
    options.in_place_takes_mode = c.takes_mode;
    const std::string want =
        c.error.empty() ? "" : "write " + path + ": " + c.error;
    EXPECT_EXIT(
        {
          RemoveTempFilesOnSignals();
          // Only for the write: the child's standard error is a file too.
          struct rlimit unlimited;
          if (getrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(3);
          struct rlimit limit = unlimited;
          limit.rlim_cur = c.limit;
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
          errors::Error err = WriteFile(path, c.new_content, options);
          if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) _exit(3);
          std::fprintf(stderr, "[%s]\n", err.Message().c_str());
          _exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("[" + want + "]"));
    EXPECT_EQ(ReadFile(path), c.error.empty() ? c.new_content : c.old_content);
    EXPECT_EQ(fs::file_size(path),
              c.error.empty() ? c.new_content.size() : c.old_content.size());
    EXPECT_EQ(
        static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all),
        c.error.empty() ? c.want_mode : 0640);
    EXPECT_EQ(CountEntries(dir.path()), 1u);
  }
}

// A file system for the in-place writer, played through its calls: room
// for `room` more bytes (each byte written past the file's end takes one,
// and each rewritten byte too where rewrites take room, as on a file
// system that copies on write), one write that fails with an I/O error
// once `fail_at` bytes are written, writes of which the first ones write
// nothing (and say so by returning 0), and truncates and syncs of which
// the first ones fail. Nothing in it allocates: it runs with the clean-up
// held off.
struct FakeDisk {
  size_t room = SIZE_MAX;
  bool rewrites_take_room = false;
  size_t fail_at = SIZE_MAX;
  int writing_nothing = 0;
  int failing_truncates = 0;
  int failing_syncs = 0;
  size_t written = 0;
};
FakeDisk disk;

ssize_t DiskWrite(int fd, const void* buf, size_t count, off_t offset) {
  if (disk.writing_nothing > 0) {
    disk.writing_nothing--;
    return 0;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (disk.written + count > disk.fail_at) {
    count = disk.fail_at - disk.written;
    if (count == 0) {
      disk.fail_at = SIZE_MAX;
      errno = EIO;
      return -1;
    }
  }
  const size_t start = static_cast<size_t>(offset);
  const size_t end = static_cast<size_t>(st.st_size);
  // The bytes written over the file's own, at the start of the range,
  // which take no room unless rewrites do.
  const size_t free_bytes =
      disk.rewrites_take_room ? 0
                              : std::min(count, end > start ? end - start : 0);
  if (count - free_bytes > disk.room) {
    count = free_bytes + disk.room;
    if (count == 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  ssize_t n = ::pwrite(fd, buf, count, offset);
  if (n > 0) {
    disk.written += static_cast<size_t>(n);
    disk.room -=
        static_cast<size_t>(n) - std::min(free_bytes, static_cast<size_t>(n));
  }
  return n;
}

int DiskTruncate(int fd, off_t length) {
  if (disk.failing_truncates > 0) {
    disk.failing_truncates--;
    errno = EIO;
    return -1;
  }
  return ::ftruncate(fd, length);
}

int DiskSync(int fd) {
  if (disk.failing_syncs > 0) {
    disk.failing_syncs--;
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int LetLock() { return 0; }

class ScopedInPlaceCalls {
 public:
  explicit ScopedInPlaceCalls(const internal::InPlaceCalls* calls) {
    internal::SetInPlaceCallsForTesting(calls);
  }
  ~ScopedInPlaceCalls() { internal::SetInPlaceCallsForTesting(nullptr); }
};

// Whatever fails in the middle of an in-place write, the error says what
// and the file is left with its old content, length and mode: the part
// past the old end is written before any old byte, and what was changed
// is put back. Where even that fails, the error says so.
TEST(WriteFileTest, InPlaceFailureLeavesTheOldContent) {
  struct Case {
    std::string name;
    size_t old_size;
    size_t new_size;
    FakeDisk disk;
    std::string step;  // the error: "<step> <path>: <reason>"
    std::string reason;
    int error;  // the system's error number in it
    bool put_back = true;
  };
  const std::string kIo = "input/output error";
  const Case cases[] = {
      {"disk full as the file grows",
       100,
       150,
       {.room = 20},
       "write",
       "no space left on device",
       ENOSPC},
      {"disk full as the file grows, rewrites take room too",
       100,
       150,
       {.room = 20, .rewrites_take_room = true},
       "write",
       "no space left on device",
       ENOSPC},
      {"write fails past the old end",
       100,
       150,
       {.fail_at = 30},
       "write",
       kIo,
       EIO},
      {"write fails over the old bytes, growing",
       100,
       150,
       {.fail_at = 70},
       "write",
       kIo,
       EIO},
      {"write fails over the old bytes, shrinking",
       150,
       100,
       {.fail_at = 40},
       "write",
       kIo,
       EIO},
      {"write fails over the old bytes, as long",
       100,
       100,
       {.fail_at = 40},
       "write",
       kIo,
       EIO},
      {"write writes nothing past the old end",
       100,
       150,
       {.writing_nothing = 1},
       "write",
       kIo,
       EIO},
      {"write writes nothing over the old bytes",
       100,
       100,
       {.writing_nothing = 1},
       "write",
       kIo,
       EIO},
      {"truncate fails",
       150,
       100,
       {.failing_truncates = 1},
       "truncate",
       kIo,
       EIO},
      {"sync fails, grown", 100, 150, {.failing_syncs = 1}, "sync", kIo, EIO},
      {"sync fails, cut", 150, 100, {.failing_syncs = 1}, "sync", kIo, EIO},
      {"sync fails, and again once put back",
       150,
       100,
       {.failing_syncs = 2},
       "sync",
       kIo + "; the old content could not be put back: sync: " + kIo,
       EIO,
       false},
  };
  const internal::InPlaceCalls calls = {LetLock, DiskWrite, DiskTruncate,
                                        DiskSync};
  ScopedInPlaceCalls scoped(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string path = dir.Join("credentials.yaml");
    std::string old_content;
    for (size_t i = 0; i < c.old_size; ++i) old_content += "old\n"[i % 4];
    const std::string new_content(c.new_size, 'n');
    std::ofstream(path, std::ios::binary) << old_content;
    ::chmod(path.c_str(), 0640);
    testutil::ClosedDirectory closed(dir.path());
    if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
    WriteOptions options;
    options.sync = true;
    options.in_place_when_directory_is_closed = true;
    options.in_place_takes_mode = true;
    disk = c.disk;
    errors::Error err = WriteFile(path, new_content, options);
    EXPECT_EQ(err.Message(), c.step + " " + path + ": " + c.reason);
    EXPECT_EQ(errors::ErrnoOf(err), c.error);
    if (!c.put_back) continue;
    EXPECT_EQ(ReadFile(path), old_content);
    EXPECT_EQ(
        static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all),
        0640u);
    EXPECT_EQ(CountEntries(dir.path()), 1u);
  }
}

// Another process's hold on a file's lock, played by the test from an open
// file description of its own (flock locks of two open()s conflict even
// within one process), and what it sees of the writer in place: each of
// the writer's attempts at the lock, and whether each of its writes comes
// while the writer holds the lock exclusively. Nothing in it allocates:
// the writes run with the clean-up held off.
struct LockHolder {
  int fd = -1;
  // The writer's attempt at which the holder leaves `leaves` in the file
  // and lets go; 0 for never.
  int lets_go_at = 0;
  std::string_view leaves;
  int attempts = 0;
  int writes = 0;
  int writes_not_held_exclusively = 0;
};
LockHolder holder;

void LetGoOfTheLock() {
  ::pwrite(holder.fd, holder.leaves.data(), holder.leaves.size(), 0);
  ::ftruncate(holder.fd, static_cast<off_t>(holder.leaves.size()));
  ::flock(holder.fd, LOCK_UN);
}

int HolderSeesAttempt() {
  ++holder.attempts;
  if (holder.attempts == holder.lets_go_at) LetGoOfTheLock();
  return 0;
}

ssize_t HolderSeesWrite(int fd, const void* buf, size_t count, off_t offset) {
  ++holder.writes;
  // Only an exclusive lock of the writer keeps even a shared one from the
  // holder. Should the holder get it, it lets go again at once.
  if (::flock(holder.fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    ++holder.writes_not_held_exclusively;
    ::flock(holder.fd, LOCK_UN);
  }
  return ::pwrite(fd, buf, count, offset);
}

// Writers in place of one file take turns: one that finds the file's lock
// held by another process says so once and waits, and once the other lets
// go writes over what it left, to exactly its own length, holding the lock
// exclusively itself; an other that never lets go ends the wait at the
// bound with an error that names the file, which stays as it was.
TEST(WriteFileTest, InPlaceWritersTakeTurns) {
  const std::string old = "auth_token: a\n";
  const std::string mine = "auth_token: mine\nuser_id: u\n";
  const std::string other =
      "auth_token: the other writer's longer token\nuser_id: another user\n";
  const struct {
    std::string name;
    int lets_go_at;
    std::chrono::milliseconds wait;
    std::string error;  // after "lock <path>: "; empty: written
  } cases[] = {
      {"lets go", 2, std::chrono::minutes(10), ""},
      {"never lets go", 0, std::chrono::milliseconds(200),
       "another process holds it (waited 200ms)"},
  };
  const internal::InPlaceCalls calls = {HolderSeesAttempt, HolderSeesWrite,
                                        ::ftruncate, ::fsync};
  ScopedInPlaceCalls scoped(&calls);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string path = dir.Join("credentials.yaml");
    std::ofstream(path, std::ios::binary) << old;
    ScopedFd held(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    holder = {.fd = held.get(), .lets_go_at = c.lets_go_at, .leaves = other};
    WriteOptions options;
    options.in_place_lock_wait = c.wait;
    std::vector<std::string> told;
    options.in_place_lock_busy = [&told](const std::string& busy) {
      told.push_back(busy);
    };
    // Should the writer wait without end (for a lock that this thread
    // holds), the holder lets go after a minute all the same, so that the
    // test fails instead of hanging.
    std::promise<void> returned;
    std::atomic<bool> gave_up = false;
    std::thread safety_net([&, done = returned.get_future()] {
      if (done.wait_for(std::chrono::minutes(1)) ==
          std::future_status::timeout) {
        gave_up = true;
        ::flock(held.get(), LOCK_UN);
      }
    });
    errors::Error err = WriteInPlace(path, mine, options);
    returned.set_value();
    safety_net.join();
    EXPECT_FALSE(gave_up) << "the writer did not end its wait";
    EXPECT_EQ(told, std::vector<std::string>{path});
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(ReadFile(path), mine);
      EXPECT_GT(holder.writes, 0);
    } else {
      EXPECT_EQ(err.Message(), "lock " + path + ": " + c.error);
      EXPECT_EQ(ReadFile(path), old);
      EXPECT_EQ(holder.writes, 0);
    }
    EXPECT_EQ(holder.writes_not_held_exclusively, 0);
  }
}

// Other files moved over the path by a writer that replaces it whole,
// each between the writer in place's open and its lock.
struct MovesOver {
  std::string path;
  int left = 0;
  int moved = 0;
};
MovesOver moves_over;

int MoveAnotherFileOver() {
  if (moves_over.left == 0) return 0;
  --moves_over.left;
  ++moves_over.moved;
  const std::string other = moves_over.path + ".new";
  std::ofstream(other, std::ios::binary)
      << "moved over " << moves_over.moved << "\n";
  fs::rename(other, moves_over.path);
  return 0;
}

// A file moved over the path while the writer in place opened it and took
// its lock gets the new content, not the file that no name leads to any
// more; one moved over each time makes the writer give up, naming the
// file, rather than write a file that nobody reads.
TEST(WriteFileTest, InPlaceWritesTheFileNowAtThePath) {
  const struct {
    std::string name;
    int moves;
    std::string error;  // empty: written
    std::string content;
  } cases[] = {
      {"moved over once", 1, "", "mine\n"},
      {"moved over each time", 100,
       ": replaced by another file each time it was opened (10 times)",
       "moved over 10\n"},
  };
  const internal::InPlaceCalls calls = {MoveAnotherFileOver, ::pwrite,
                                        ::ftruncate, ::fsync};
  ScopedInPlaceCalls scoped(&calls);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string path = dir.Join("kelto.yaml");
    std::ofstream(path, std::ios::binary) << "first\n";
    moves_over = {.path = path, .left = c.moves};
    errors::Error err = WriteInPlace(path, "mine\n", WriteOptions());
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "open " + path + c.error);
    }
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(CountEntries(dir.path()), 1u);
  }
}

// Other files moved over the path, each held by another writer that lets
// go of it only after the writer in place has tried it a few times: each
// of the writer's waits is short, all of them together are not.
struct HeldAndReplaced {
  std::string path;
  int moves_left = 0;
  int attempts = 0;  // at the file now at the path
  std::vector<int> held;
};
HeldAndReplaced held_and_replaced;

// Opens the file at the path once more and holds its lock.
void HoldTheFileAtThePath() {
  const int fd = ::open(held_and_replaced.path.c_str(), O_RDWR | O_CLOEXEC);
  ::flock(fd, LOCK_EX);
  held_and_replaced.held.push_back(fd);
}

int LetGoOnTheThirdAttempt() {
  HeldAndReplaced& h = held_and_replaced;
  if (++h.attempts < 3) return 0;
  h.attempts = 0;
  const bool moves = h.moves_left > 0;
  if (moves) {
    --h.moves_left;
    const std::string other = h.path + ".new";
    std::ofstream(other) << "moved over\n";
    fs::rename(other, h.path);
  }
  // The file that the writer is trying goes free; the one moved over it,
  // if any, is held.
  ::flock(h.held.back(), LOCK_UN);
  if (moves) HoldTheFileAtThePath();
  return 0;
}

// The bound on the wait for the lock holds for the whole write, however
// many files are moved over the path meanwhile: eight of them, each held
// for two pauses of the writer (100 ms or more) and then let go, pass a
// bound of 400 ms in all, though no single wait does.
TEST(WriteFileTest, InPlaceLockWaitIsBoundOnceForAllOpens) {
  testutil::TempDir dir;
  testutil::ExpectDescriptorsBack descriptors_back;
  const std::string path = dir.Join("credentials.yaml");
  std::ofstream(path) << "first\n";
  held_and_replaced = {.path = path, .moves_left = 8};
  HoldTheFileAtThePath();
  const internal::InPlaceCalls calls = {LetGoOnTheThirdAttempt, ::pwrite,
                                        ::ftruncate, ::fsync};
  ScopedInPlaceCalls scoped(&calls);
  WriteOptions options;
  options.in_place_lock_wait = std::chrono::milliseconds(400);
  errors::Error err = WriteInPlace(path, "mine\n", options);
  for (int fd : held_and_replaced.held) ::close(fd);
  EXPECT_EQ(err.Message(),
            "lock " + path + ": another process holds it (waited 400ms)");
  EXPECT_NE(ReadFile(path), "mine\n");
}

// A file system that keeps no locks (a network one without its lock
// service) is written in place all the same; another error of the lock
// fails the write with the file untouched.
TEST(WriteFileTest, InPlaceWithoutLocks) {
  const struct {
    int error;
    std::string result;  // the error's text, after the path; "" for none
  } cases[] = {
      {ENOLCK, ""},
      {EOPNOTSUPP, ""},
      {EBADF, "bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testutil::TempDir dir;
    testutil::ExpectDescriptorsBack descriptors_back;
    const std::string path = dir.Join("credentials.yaml");
    std::ofstream(path, std::ios::binary) << "auth_token: old\n";
    testutil::ClosedDirectory closed(dir.path());
    if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
    static int lock_error;
    lock_error = c.error;
    const internal::InPlaceCalls calls = {[] { return lock_error; }, ::pwrite,
                                          ::ftruncate, ::fsync};
    ScopedInPlaceCalls scoped(&calls);
    WriteOptions options;
    options.in_place_when_directory_is_closed = true;
    errors::Error err = WriteFile(path, "auth_token: new\n", options);
    if (c.result.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(ReadFile(path), "auth_token: new\n");
    } else {
      EXPECT_EQ(err.Message(), "lock " + path + ": " + c.result);
      EXPECT_EQ(ReadFile(path), "auth_token: old\n");
    }
  }
}

// A signal that comes while the clean-up is held off (as for the length
// of an in-place write) ends the process only once the guard is gone, even
// where a thread that does not block it takes the signal.
TEST(HoldOffCleanUpDeathTest, SignalEndsTheProcessAfterTheGuard) {
  testutil::TempDir dir;
  const std::string after = dir.Join("written under the guard");
  EXPECT_EXIT(
      {
        // Should the clean-up not end the process once the guard is gone
        // (or should the guard itself hang), the test fails instead of
        // waiting.
        testutil::EndWhenIdleFor(std::chrono::seconds(20),
                                 std::chrono::minutes(5), 7);
        RemoveTempFilesOnSignals();
        errors::Result<Directory> d = Directory::Open(dir.path());
        if (!d.ok()) _exit(3);
        errors::Result<TempFile> temp = TempFile::Create(*d, "_h", "");
        if (!temp.ok()) _exit(3);
        std::promise<void> never;
        std::thread other([&never] { never.get_future().wait(); });
        {
          internal::HoldOffCleanUp held_off;
          ::kill(::getpid(), SIGTERM);
          // Time for the clean-up to end the process, were it not held off;
          // the file below is written either way.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::ofstream(after) << "done";
        }
        // The clean-up ends the process now.
        while (true) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadFile(after), "done");
  // Only that file: the temporary one was removed.
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

// A signal that comes while a write in place waits for another holder of
// the file's lock ends the process at once, its temporary files removed:
// the wait is no work that the clean-up holds off for. The child waits for
// up to an hour; a watch ends it long before (kStillAlive), failing the
// test, should the signal not end it.
TEST(WriteFileDeathTest, SignalDuringTheLockWaitEndsTheProcessAtOnce) {
  constexpr int kStillAlive = 9;
  testutil::TempDir dir;
  const std::string path = dir.Join("credentials.yaml");
  std::ofstream(path) << "auth_token: old\n";
  EXPECT_EXIT(
      {
        signal(SIGTERM, SIG_DFL);
        testutil::EndWhenIdleFor(std::chrono::seconds(20),
                                 std::chrono::minutes(5), kStillAlive);
        RemoveTempFilesOnSignals();
        errors::Result<Directory> d = Directory::Open(dir.path());
        if (!d.ok()) _exit(3);
        errors::Result<TempFile> temp = TempFile::Create(*d, "_t", "");
        if (!temp.ok()) _exit(3);
        // The other holder: an open file description of its own.
        ScopedFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (::flock(other.get(), LOCK_EX) != 0) _exit(3);
        WriteOptions options;
        options.in_place_lock_wait = std::chrono::hours(1);
        // Once the writer says that it waits.
        options.in_place_lock_busy = [](const std::string&) {
          ::kill(::getpid(), SIGTERM);
        };
        errors::Error err = WriteInPlace(path, "auth_token: new\n", options);
        _exit(4);  // the wait ended without the signal ending the process
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(ReadFile(path), "auth_token: old\n");
  // Only that file: the temporary one was removed.
  EXPECT_EQ(CountEntries(dir.path()), 1u);
}

TEST(MkdirAllTest, MakesMissingParents) {
  testutil::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c/"), 0755).ok());
  EXPECT_TRUE(fs::is_directory(dir.Join("a/b/c")));
  EXPECT_TRUE(MkdirAll(dir.Join("a/b"), 0755).ok());
  std::ofstream(dir.Join("file")) << "";
  EXPECT_EQ(MkdirAll(dir.Join("file/sub"), 0755).Message(),
            "mkdir " + dir.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace kelto::file
