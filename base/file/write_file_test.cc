#include "base/file/write_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/errors/os_error.h"
#include "base/file/temp_registry.h"
#include "testing/closed_directory.h"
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

// Following links writes the file at the end of the chain and keeps the
// links; without it a link at the name is replaced, never written through.
TEST(WriteFileTest, LinksAreFollowedOnlyWhenAsked) {
  testutil::TempDir dir;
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
