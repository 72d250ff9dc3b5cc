/*
 * Runs the file system behind LocalBlob() against a real directory tree. The fixture points TMPDIR
 * at a directory inside the test's own root, so unpublished data shows up as entries of tmp_ while
 * the destination is watched separately. The write tests follow one path: Create, Write, then
 * Close, which makes the destination appear. Cancelling the context, passing its deadline or
 * dropping the handle leaves that path early, and then nothing may remain in tmp_. Other tests
 * cover the name prefixes, refused operations, error texts and permissions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors/os_error.h"
#include "base/file/file.h"
#include "testing/run_binary.h"

namespace kelto::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops a leading "<...> " tag so that the rest of a message can be compared: "<x1> open f" gives
// "open f". Text that does not start with "<", or has no "> ", comes back whole.
std::string WithoutID(const errors::Error& err) {
  std::string text = err.Message();
  size_t end = text.find("> ");
  return text.rfind("<", 0) == 0 && end != std::string::npos
             ? text.substr(end + 2)
             : text;
}

class LocalBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = root_.Join("tmp");
    fs::create_directories(tmp_);
    // Must be set before a test calls Create. It holds for the whole process, hence the unsetenv
    // in TearDown.
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // The private directories of unpublished files.
  std::vector<std::string> TempDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  testutil::TempDir root_;
  std::string tmp_;
  FS& blob_ = LocalBlob();
  context::Context ctx_;
};

TEST_F(LocalBlobTest, PublishesOnCloseOnly) {
  std::string dest = root_.Join("out/deep/obj.bin");
  auto h = blob_.Create(ctx_, "file://" + dest);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->Name(), dest);
  ASSERT_TRUE(h->Write(ctx_, "part one, ").ok());
  ASSERT_TRUE(h->Write(ctx_, "part two").ok());
  // Not even the parent directories may exist yet; making them is part of Close.
  EXPECT_FALSE(fs::exists(root_.Join("out")));
  ASSERT_EQ(TempDirs().size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(fs::path(TempDirs()[0]).filename().string().rfind("localblob", 0),
            0u);

  ASSERT_TRUE(h->Close(ctx_).ok());
  EXPECT_EQ(ReadAll(dest), "part one, part two");
  EXPECT_TRUE(TempDirs().empty());
  // No sibling temporary file is left next to the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.Join("out/deep")),
                          fs::directory_iterator()),
            1);
  // A second Close is an error, not a silent success.
  EXPECT_EQ(h->Close(ctx_).Message(), "localblob: file is already closed");
}

TEST_F(LocalBlobTest, ExistingDestinationUnchangedUntilClose) {
  std::string dest = root_.Join("obj");
  std::ofstream(dest) << "old content";
  auto h = blob_.Create(ctx_, "/localblob" + dest);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Name(), dest);
  ASSERT_TRUE(h->Write(ctx_, "new").ok());
  EXPECT_EQ(ReadAll(dest), "old content");
  // A reader holding the old file keeps reading the old bytes.
  std::ifstream old_reader(dest);
  // old_reader is open but has read nothing yet. It still gets the old bytes only if Close puts a
  // new file under the name; overwriting the old one in place would show it "new".
  ASSERT_TRUE(h->Close(ctx_).ok());
  EXPECT_EQ(ReadAll(dest), "new");
  std::stringstream ss;
  ss << old_reader.rdbuf();
  EXPECT_EQ(ss.str(), "old content");
}

TEST_F(LocalBlobTest, OpenReadsRewrittenName) {
  std::string path = root_.Join("data");
  std::ofstream(path) << "0123456789";
  for (std::string name : {"/localblob" + path, "file://" + path, path}) {
    SCOPED_TRACE(name);
    auto h = blob_.Open(ctx_, name);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // A handle from Open reports the name as it was passed, prefix included, whereas one from
    // Create reports the bare path.
    EXPECT_EQ(h->Name(), name);
    // Whence 0 counts from the start, so the next three bytes are those at offsets 4 to 6.
    ASSERT_EQ(*h->Seek(ctx_, 4, 0), 4);
    char buf[3];
    ASSERT_EQ(*h->Read(ctx_, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(h->Stat(ctx_)->size, 10);
    ASSERT_TRUE(h->Close(ctx_).ok());
  }
  EXPECT_TRUE(errors::IsNotExist(
      blob_.Open(ctx_, "/localblob" + root_.Join("nope")).error()));
}

TEST_F(LocalBlobTest, WriteHandleRefusesSeekStatAndRead) {
  auto h = blob_.Create(ctx_, "file://" + root_.Join("w"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Seek(ctx_, 0, 0).error().Message(),
            "localblob cannot seek within non-readable file");
  EXPECT_EQ(h->Stat(ctx_).error().Message(),
            "localblob cannot Stat a writable file");
  char buf[4];
  auto r = h->Read(ctx_, buf, 4);
  ASSERT_FALSE(r.ok());
  // Seek and Stat are refused with fixed texts, but Read fails with a system error that carries an
  // errno. Only the end of its path is compared, as the directory part is not known here.
  EXPECT_EQ(errors::ErrnoOf(r.error()), EBADF);
  EXPECT_NE(r.error().Message().find("/w: bad file descriptor"),
            std::string::npos);
}

TEST_F(LocalBlobTest, EndedContextCleansUpAndCloseFails) {
  context::Context ctx = context::Context().WithCancel();
  std::string dest = root_.Join("never");
  auto h = blob_.Create(ctx, "file://" + dest);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->Write(ctx, "lost").ok());
  ctx.Cancel();
  // Checked without waiting: the clean-up has to be done by the time Cancel returns.
  EXPECT_TRUE(TempDirs().empty());
  EXPECT_FALSE(h->Write(ctx, "more").ok());
  errors::Error err = h->Close(ctx);
  // Close opens the temporary file again by its path, and that file went with the cancellation,
  // hence the "not exist" error. The name after "localblob" varies, so only the start is compared.
  EXPECT_EQ(
      WithoutID(err).rfind(
          "opening temp file for reading: open " + tmp_ + "/localblob", 0),
      0u)
      << err.Message();
  EXPECT_TRUE(errors::IsNotExist(err));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(LocalBlobTest, DeadlineCleansUp) {
  context::Context ctx = context::Context().WithTimeout(20ms);
  auto h = blob_.Create(ctx, "file://" + root_.Join("late"));
  ASSERT_TRUE(h.ok());
  ctx.Wait();
  // The removal may come a little after the context ends, so the directory is polled for up to 10
  // seconds. The steady clock keeps a change of the system time from cutting this short.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!TempDirs().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(TempDirs().empty());
}

TEST_F(LocalBlobTest, DroppedHandleLeavesNothing) {
  {
    // The handle is destroyed at the end of this inner scope without a Close.
    auto h = blob_.Create(ctx_, "file://" + root_.Join("dropped"));
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(TempDirs().size(), 1u);
  }
  EXPECT_TRUE(TempDirs().empty());
  EXPECT_FALSE(fs::exists(root_.Join("dropped")));
}

TEST_F(LocalBlobTest, ParentThatIsAFileFailsPublishing) {
  std::ofstream(root_.Join("plain")) << "x";
  std::string dest = root_.Join("plain/sub/obj");
  // Create succeeds because the destination's parents are not touched before Close. The mkdir
  // error then names "plain", the element that is a file, rather than "plain/sub".
  auto h = blob_.Create(ctx_, "file://" + dest);
  ASSERT_TRUE(h.ok());
  errors::Error err = h->Close(ctx_);
  EXPECT_EQ(WithoutID(err), "creating any parent dirs needed for \"" + dest +
                                "\": mkdir " + root_.Join("plain") +
                                ": not a directory");
  EXPECT_EQ(errors::ErrnoOf(err), ENOTDIR);
}

TEST_F(LocalBlobTest, OpenFileAlwaysFails) {
  for (int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_TRUNC}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(
        blob_.OpenFile(ctx_, root_.Join("x"), flags, 0644).error().Message(),
        "localblob: OpenFile is not supported on GCS");
  }
}

TEST_F(LocalBlobTest, GlobListsDirectoryAndOtherOperations) {
  fs::create_directories(root_.Join("d/sub"));
  std::ofstream(root_.Join("d/a")) << "a";
  std::ofstream(root_.Join("d/b")) << "bb";
  std::vector<std::string> want = {root_.Join("d/a"), root_.Join("d/b"),
                                   root_.Join("d/sub")};
  // A directory without any wildcard lists its entries, subdirectories included. Comparing vectors
  // fixes the order too, and the call below shows that a trailing slash changes nothing.
  EXPECT_EQ(*blob_.Glob(ctx_, "/localblob" + root_.Join("d")), want);
  EXPECT_EQ(*blob_.Glob(ctx_, "file://" + root_.Join("d") + "/"), want);

  EXPECT_EQ(blob_.Stat(ctx_, "file://" + root_.Join("d/b"))->size, 2);
  // The two names carry different prefixes, so each has to be rewritten on its own.
  ASSERT_TRUE(blob_
                  .Rename(ctx_, "/localblob" + root_.Join("d/b"),
                          "file://" + root_.Join("d/c"))
                  .ok());
  EXPECT_TRUE(fs::exists(root_.Join("d/c")));
  ASSERT_TRUE(blob_.Remove(ctx_, "/localblob" + root_.Join("d/c")).ok());
  EXPECT_FALSE(fs::exists(root_.Join("d/c")));
}

TEST_F(LocalBlobTest, PublishedFileHonoursUmask) {
  // The mask 027 turns 0666 into 0640, the permissions expected below. It stays in force from
  // Create to Close, since it applies to the whole process and not to one file.
  mode_t old = umask(027);
  std::string dest = root_.Join("perm");
  auto h = blob_.Create(ctx_, "file://" + dest);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->Close(ctx_).ok());
  umask(old);
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read |
                                                fs::perms::owner_write |
                                                fs::perms::group_read);
}

}  // namespace
}  // namespace kelto::file
