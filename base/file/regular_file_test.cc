/*
 * Checks which kinds of path OpenRegularFile accepts and how much ReadAllWithinLimit reads, using
 * real files, a pipe, a link and a device. Both tests are driven by a table in which an empty
 * want_error means success. A wrong result may show as a hang or as heavy memory use rather than a
 * failed comparison, since the pipe has no writer and /dev/zero has no end.
 */
#include "base/file/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/run_binary.h"

namespace kelto::file {
namespace {

TEST(OpenRegularFileTest, OnlyRegularFilesOpen) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("plain")) << "text";
  ASSERT_EQ(mkdir(dir.Join("dir").c_str(), 0700), 0);
  // Opening a pipe with no writer would block without the check.
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // open follows the link, so the check sees the device and not the link itself.
  ASSERT_EQ(symlink("/dev/zero", dir.Join("zero").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    DirectoryPolicy directories;
    std::string want_error;  // empty: opens
  };
  // The pipe and the device are tried with kAllow to show that allowing directories lets in
  // nothing else. The directory appears under both policies.
  const Case cases[] = {
      {"regular file", dir.Join("plain"), DirectoryPolicy::kRefuse, ""},
      {"missing", dir.Join("missing"), DirectoryPolicy::kRefuse,
       "open " + dir.Join("missing") + ": no such file or directory"},
      {"fifo", dir.Join("fifo"), DirectoryPolicy::kAllow,
       "open " + dir.Join("fifo") + ": not a regular file"},
      {"link to a device", dir.Join("zero"), DirectoryPolicy::kAllow,
       "open " + dir.Join("zero") + ": not a regular file"},
      {"directory refused", dir.Join("dir"), DirectoryPolicy::kRefuse,
       "open " + dir.Join("dir") + ": not a regular file"},
      {"directory allowed", dir.Join("dir"), DirectoryPolicy::kAllow, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    errors::Result<int> fd = OpenRegularFile(c.path, &st, c.directories);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    // Reads block again, as for any file opened the usual way.
    EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    // The descriptor must not leak into a program started later.
    EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    close(*fd);
  }
}

TEST(ReadAllWithinLimitTest, BoundsWhatIsRead) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("small")) << "text";
  std::ofstream(dir.Join("limit")) << "text";
  // truncate extends the four bytes with zeros to exactly 16 MiB, so the file still begins with
  // "text".
  ASSERT_EQ(truncate(dir.Join("limit").c_str(), kMaxReadFileSize), 0);
  // Sparse, and far too large to be read whole in a test.
  std::ofstream(dir.Join("huge")) << "text";
  // 64 GiB. The shift is done in off_t because 1 << 36 does not fit in an int.
  ASSERT_EQ(truncate(dir.Join("huge").c_str(), off_t{1} << 36), 0);
  std::ofstream(dir.Join("over")) << "text";
  // The smallest size that must be refused, next to "limit", the largest that must pass.
  ASSERT_EQ(truncate(dir.Join("over").c_str(), kMaxReadFileSize + 1), 0);
  struct Case {
    const char* name;
    std::string path;
    size_t want_size;
    std::string want_error;  // empty: read
  };
  const Case cases[] = {
      {"small file", dir.Join("small"), 4, ""},
      {"file of the limit", dir.Join("limit"), kMaxReadFileSize, ""},
      {"one byte over", dir.Join("over"), 0,
       "read " + dir.Join("over") + ": larger than 16 MiB"},
      {"huge file", dir.Join("huge"), 0,
       "read " + dir.Join("huge") + ": larger than 16 MiB"},
      // No size to look at: the reading stops a byte past the limit.
      {"endless device", "/dev/zero", 0, "read /dev/zero: larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Closes the descriptor on each way out of the loop body, including the continue below and a
    // failed assertion.
    ScopedFd closer(fd);
    errors::Result<std::string> content = ReadAllWithinLimit(fd, c.path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(content.ok());
      EXPECT_EQ(content.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(content.ok()) << content.error().Message();
    EXPECT_EQ(content->size(), c.want_size);
    // The files that are read all start with these bytes, so this shows that reading began at
    // offset 0.
    EXPECT_EQ(content->substr(0, 4), "text");
  }
}

}  // namespace
}  // namespace kelto::file
