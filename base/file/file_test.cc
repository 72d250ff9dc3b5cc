/*
 * Tests the closing helper, the local file system and the registry. The local tests work on real
 * files inside a temporary directory and compare whole messages, so they pin the operation name,
 * the path and the system's reason together. The helper is driven by lambdas that return prepared
 * errors, which lets each mix of failures be tried without a file.
 */
#include "base/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors/base_error.h"
#include "base/errors/os_error.h"
#include "testing/run_binary.h"

namespace kelto::file {
namespace {

namespace fs = std::filesystem;

// The text of a Newf error without its "<id> " prefix.
std::string WithoutID(const errors::Error& err) {
  std::string text = err.Message();
  // For "<7f> closing dst" the match is at 3, and the text from 5 on is returned. A text that does
  // not start with "<" comes back whole, as when the step's own error is passed through.
  size_t end = text.find("> ");
  return text.rfind("<", 0) == 0 && end != std::string::npos
             ? text.substr(end + 2)
             : text;
}

TEST(WithCloseTest, KeepsBothErrors) {
  errors::Error step_err = errors::New("step failed");
  errors::Error close_err = errors::New("close failed");
  struct Case {
    const char* name;
    errors::Error step;
    errors::Error close;
    std::string want;  // text without the request id; empty for success
  };
  // An empty {} is a success, so the four rows cover each combination of step and close.
  const Case cases[] = {
      {"both fail", step_err, close_err,
       "closing dst: close failed, while propagating error: step failed"},
      {"step fails", step_err, {}, "step failed"},
      {"close fails", {}, close_err, "closing dst: close failed"},
      {"both succeed", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each row: the close must run exactly once, whether the step failed or
    // not.
    int closes = 0;
    errors::Error err = WithClose(
        "dst",
        [&] {
          closes++;
          return c.close;
        },
        [&] { return c.step; });
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(WithoutID(err), c.want);
    if (!c.step.ok()) {
      // Holds for both rows with a failed step, wrapped in a closing message or returned as it
      // was.
      EXPECT_TRUE(errors::Is(err, step_err));
      // The closing error of a failed step is only text.
      EXPECT_FALSE(errors::Is(err, close_err));
    } else if (!c.close.ok()) {
      EXPECT_TRUE(errors::Is(err, close_err));
    }
  }
  // A failing step alone comes back unchanged.
  EXPECT_EQ(WithClose(
                "x", [] { return errors::OK(); }, [&] { return step_err; }),
            step_err);
}

TEST(LocalTest, WriteReadStatRenameRemove) {
  testutil::TempDir dir;
  context::Context ctx;
  FS& local = Local();
  std::string path = dir.Join("a.txt");

  auto h = local.Create(ctx, path);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->Name(), path);
  ASSERT_EQ(*h->Write(ctx, "hello world"), 11u);
  // The write left the offset at 11. Going back to 6 skips "hello ", so the read finds 5 bytes
  // although the buffer has room for 16.
  ASSERT_EQ(*h->Seek(ctx, 6, 0), 6);
  char buf[16];
  ASSERT_EQ(*h->Read(ctx, buf, sizeof(buf)), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_TRUE(h->Close(ctx).ok());
  // The handle outlives its Close, and a second one must be reported as an error with the path.
  EXPECT_EQ(h->Close(ctx).Message(), "close " + path + ": file already closed");

  auto r = local.Open(ctx, path);
  ASSERT_TRUE(r.ok());
  // Borrows the file that r owns, so r has to stay alive until the last use of io.
  IO io = r->BindIO(ctx);
  ASSERT_EQ(*io.ReadAt(buf, 5, 0), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(io.Stat()->size, 11);
  EXPECT_EQ(io.Stat()->name, "a.txt");
  // Open asks for reading only, so the system refuses the write with EBADF.
  EXPECT_EQ(io.Write("x").error().Message(),
            "write " + path + ": bad file descriptor");
  ASSERT_TRUE(io.Close().ok());

  // Asks by path, with both handles already closed.
  EXPECT_EQ(local.Stat(ctx, path)->size, 11);
  ASSERT_TRUE(local.Rename(ctx, path, dir.Join("b.txt")).ok());
  EXPECT_EQ(*local.Glob(ctx, dir.Join("*.txt")),
            std::vector<std::string>{dir.Join("b.txt")});
  ASSERT_TRUE(local.Remove(ctx, dir.Join("b.txt")).ok());
  // A pattern without a match is a success with an empty list, not an error.
  EXPECT_TRUE(local.Glob(ctx, dir.Join("*.txt"))->empty());
}

TEST(LocalTest, OperatingSystemErrors) {
  testutil::TempDir dir;
  context::Context ctx;
  FS& local = Local();
  // The inner directory makes "full" non-empty, which is what its removal below has to fail on.
  fs::create_directories(dir.Join("full/inner"));
  std::string missing = dir.Join("missing");
  struct Case {
    const char* name;
    errors::Error err;
    std::string want;
  };
  // The calls run in order while the table is built. Each is expected to fail and so leaves the
  // tree as it was for the next. In the last one O_EXCL turns the existing name into "file
  // exists", though it is a directory.
  const Case cases[] = {
      {"open", local.Open(ctx, missing).error(),
       "open " + missing + ": no such file or directory"},
      {"stat", local.Stat(ctx, missing).error(),
       "stat " + missing + ": no such file or directory"},
      {"remove", local.Remove(ctx, missing),
       "remove " + missing + ": no such file or directory"},
      {"remove full dir", local.Remove(ctx, dir.Join("full")),
       "remove " + dir.Join("full") + ": directory not empty"},
      {"rename", local.Rename(ctx, missing, dir.Join("x")),
       "rename " + missing + " " + dir.Join("x") +
           ": no such file or directory"},
      {"open file exclusive",
       local.OpenFile(ctx, dir.Join("full"), O_CREAT | O_EXCL | O_WRONLY, 0600)
           .error(),
       "open " + dir.Join("full") + ": file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
  EXPECT_TRUE(errors::IsNotExist(local.Open(ctx, missing).error()));
  // Now the directory is empty, so Remove succeeds on something that unlink alone would refuse.
  EXPECT_TRUE(local.Remove(ctx, dir.Join("full/inner")).ok());
}

TEST(RegistryTest, Tables) {
  EXPECT_EQ(RegisteredFileSystem("default"), &Local());
  EXPECT_EQ(RegisteredFileSystem("localblob"), &LocalBlob());
  // Known by name but not registered: the two lookups answer different questions, and "default"
  // below is the opposite case.
  EXPECT_EQ(RegisteredFileSystem("gcs"), nullptr);
  EXPECT_EQ(ProtocolRewrite("file:///"), &LocalBlob());
  EXPECT_EQ(ProtocolRewrite("gs://"), nullptr);
  EXPECT_TRUE(IsWellKnownFileSystem("gcs"));
  EXPECT_FALSE(IsWellKnownFileSystem("default"));
  EXPECT_EQ(ErrUnimplementedMethod.Message(),
            "file: the called method is not implemented for the requested "
            "file system");
  EXPECT_EQ(ErrSameSystemOnly.Message(),
            "file: both the source and destination file must exist on the "
            "same file system");
}

}  // namespace
}  // namespace kelto::file
