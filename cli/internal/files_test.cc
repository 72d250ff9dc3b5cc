/*
 * Exercises ReadWholeFile and ReadListFile on real files in a temporary directory, comparing error
 * texts exactly. The fixture makes and removes that directory, and runs whole-file reads on
 * another thread so that one that blocks is reported as a failure instead of hanging the run.
 */
#include "cli/internal/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/errors/os_error.h"

namespace kelto::cli {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // remove_all then clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("files_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // A listening Unix socket at `path`.
  void MakeSocket(const std::string& path) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared `addr` remains after the copy
    // to end the path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    ASSERT_EQ(::listen(socket_, 1), 0);
  }

  // ReadWholeFile, which must come back; a read that blocks is reported and
  // then let go by opening the FIFO `fifo` for writing.
  errors::Result<std::string> ReadWithoutBlocking(const std::string& path,
                                                  const std::string& fifo) {
    // The lambda copies `path`, so the thread does not depend on the caller's string.
    auto read =
        std::async(std::launch::async, [path] { return ReadWholeFile(path); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "reading " << path << " blocks";
      // A reader stuck opening a FIFO waits for a writer. Opening the write end releases it and
      // closing it gives end of file, so that get() below can return.
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    }
    return read.get();
  }

  fs::path dir_;
  // Stays -1 until MakeSocket runs, which tells TearDown whether there is a descriptor to close.
  int socket_ = -1;
};

TEST_F(FilesTest, ReadWholeFileReadsOnlyRegularFiles) {
  // The temporary stream is destroyed at the end of the statement, so the text is in the file
  // before anything reads it.
  std::ofstream(Path("plain.yaml")) << "a: 1\n";
  fs::create_symlink(Path("plain.yaml"), Path("link.yaml"));
  ASSERT_EQ(::mkfifo(Path("fifo.yaml").c_str(), 0600), 0);
  // The link leads to a device that never ends, which shows that the type is judged after
  // following links.
  fs::create_symlink("/dev/zero", Path("zero.yaml"));
  fs::create_directories(Path("dir.yaml"));
  MakeSocket(Path("socket.yaml"));
  { std::ofstream big(Path("big.yaml")); }
  // resize_file extends the empty file with zeros, so no large content has to be written. The two
  // sizes straddle the limit: one byte over must fail, and exactly the limit must be read.
  fs::resize_file(Path("big.yaml"), file::kMaxReadFileSize + 1);
  { std::ofstream limit(Path("limit.yaml")); }
  fs::resize_file(Path("limit.yaml"), file::kMaxReadFileSize);

  struct Case {
    std::string name;
    std::string want_text;  // when it is read
    std::string want_error;
  };
  const Case cases[] = {
      {"plain.yaml", "a: 1\n", ""},
      {"link.yaml", "a: 1\n", ""},
      {"fifo.yaml", "", "open " + Path("fifo.yaml") + ": not a regular file"},
      {"zero.yaml", "", "open " + Path("zero.yaml") + ": not a regular file"},
      {"socket.yaml", "",
       "open " + Path("socket.yaml") + ": not a regular file"},
      {"dir.yaml", "", "read " + Path("dir.yaml") + ": is a directory"},
      {"big.yaml", "", "read " + Path("big.yaml") + ": larger than 16 MiB"},
      {"missing.yaml", "",
       "open " + Path("missing.yaml") + ": no such file or directory"},
  };
  // Every case goes through the non-blocking helper, though the FIFO is the one expected to block
  // if the type check broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<std::string> got =
        ReadWithoutBlocking(Path(c.name), Path("fifo.yaml"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want_text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  // Kept out of the table because its content is 16 MiB of zeros, so only the size is compared.
  errors::Result<std::string> limit = ReadWholeFile(Path("limit.yaml"));
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  EXPECT_EQ(limit->size(), file::kMaxReadFileSize);
  // The error must still be recognisable as a missing file, not merely carry the right text.
  EXPECT_TRUE(errors::IsNotExist(ReadWholeFile(Path("missing.yaml")).error()));
}

TEST_F(FilesTest, ReadListFile) {
  // Covers an empty line, which is dropped, a "\r\n" ending, whose "\r" is stripped, and a last
  // line with no newline, which still counts.
  std::ofstream(Path("list.txt")) << "a\n\nb\r\nc";
  fs::create_directories(Path("dir"));
  errors::Result<std::vector<std::string>> lines =
      ReadListFile(Path("list.txt"));
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"dir", "strutils.ReaderToLines(<file of: \"" + Path("dir") +
                  "\">): read " + Path("dir") + ": is a directory"},
      {"missing", "os.Open(\"" + Path("missing") + "\"): open " +
                      Path("missing") + ": no such file or directory"},
      // An endless input ends at the line limit.
      {"/dev/zero",
       "strutils.ReaderToLines(<file of: \"/dev/zero\">): bufio.Scanner: "
       "token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device path is used as it stands, while the other names are placed in the test
    // directory.
    std::string path = c.name[0] == '/' ? c.name : Path(c.name);
    errors::Result<std::vector<std::string>> got = ReadListFile(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The "os.Open" wrapping must keep its cause, so that callers can still detect a missing list
  // file.
  EXPECT_TRUE(errors::IsNotExist(ReadListFile(Path("missing")).error()));
}

}  // namespace
}  // namespace kelto::cli
