// End-to-end tests of `kelto objects upload` against the fake intake server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/httpfake/intake_server.h"
#include "testing/run_binary.h"

namespace kelto::objects {
namespace {

using testutil::FakeIntakeServer;
using testutil::FakeReply;
using testutil::RunBinary;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  RunResult Upload(std::vector<std::string> args, int parallel = 1) {
    RunOptions opts;
    opts.args = {"objects", "upload", "--asset", "tok"};
    for (auto& a : args) opts.args.push_back(a);
    opts.work_dir = dir_.path();
    opts.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server_.BaseURL()},
                {"KELTO_PARALLEL", std::to_string(parallel)}};
    opts.timeout = std::chrono::seconds(60);
    return RunBinary(testutil::KeltoBinary(), opts);
  }

  // Runs `kelto objects upload --asset tok <args>` against `server` in the
  // test's directory, under the shell's `limit` ("ulimit -n 24", say),
  // with `env` added.
  RunResult UploadUnder(FakeIntakeServer& server, const std::string& limit,
                        std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
    RunOptions opts;
    opts.args = {"-c",
                 "ulimit -c 0; " + limit + "; exec \"$0\" \"$@\"",
                 testutil::KeltoBinary(),
                 "objects",
                 "upload",
                 "--asset",
                 "tok"};
    for (auto& a : args) opts.args.push_back(a);
    opts.work_dir = dir_.path();
    opts.env = std::move(env);
    opts.env["KELTO_INTAKE_SERVER_ADDRESS"] = server.BaseURL();
    opts.timeout = std::chrono::seconds(100);
    return RunBinary("/bin/sh", opts);
  }

  // Files "<dir>/f0" ... of `size` bytes of different content; their paths.
  std::vector<std::string> MakeFiles(const std::string& dir, int count,
                                     size_t size = 5) {
    mkdir(dir_.Join(dir).c_str(), 0755);
    std::vector<std::string> paths;
    std::mt19937 gen(count);
    for (int i = 0; i < count; ++i) {
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>(gen());
      paths.push_back(dir + "/f" + std::to_string(i));
      WriteFile(dir_.Join(paths.back()), data);
    }
    return paths;
  }

  FakeIntakeServer server_;
  TempDir dir_;
};

// How many "Uploaded file" lines of standard output `out` name `path`.
int UploadedLines(const std::string& out, const std::string& path) {
  int lines = 0;
  const std::string start = "Uploaded file \"" + path + "\" ";
  for (size_t at = out.find(start); at != std::string::npos;
       at = out.find(start, at + 1)) {
    ++lines;
  }
  return lines;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr char kHelloSha[] =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST_F(UploadTest, WalksDirectoryInByteOrder) {
  mkdir(dir_.Join("d").c_str(), 0755);
  mkdir(dir_.Join("d/sub").c_str(), 0755);
  WriteFile(dir_.Join("d/b"), "hello");
  WriteFile(dir_.Join("d/a"), "hello");
  WriteFile(dir_.Join("d/sub/c"), "");
  RunResult r = Upload({"d"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      std::string("Uploaded file \"d/a\" with content sha256 ") + kHelloSha +
          " using filename \"d/a\"\n" +
          "Uploaded file \"d/b\" with content sha256 " + kHelloSha +
          " using filename \"d/b\"\n"
          "Uploaded file \"d/sub/c\" with content sha256 "
          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
          " using filename \"d/sub/c\"\n");
  auto uploads = server_.Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].sha256, kHelloSha);
  EXPECT_EQ(uploads[0].file_name, "d/a");
  // The empty file's request has no size key.
  auto reqs = server_.Instructions();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body.find("\"size\""), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[0].body.find("\"size\":\"5\""), std::string::npos)
      << reqs[0].body;
}

TEST_F(UploadTest, CommandErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_stdout;
  };
  std::vector<Case> cases = {
      {"missing path",
       {"nope"},
       "Error running kelto: failed to upload paths: \"nope\"\n"},
      {"bad format",
       {"--format", "tar", "x"},
       "Error running kelto: --format flag was set to \"tar\", want one of "
       "(\"raw\", \"zip\", \"gzip\", \"7z\")\n"},
      {"zero attempts",
       {"--attempts", "0", "x"},
       "Error running kelto: --attempts flag was set to 0, want at least 1\n"},
      {"missing list file",
       {"-f", "list.txt"},
       "Error running kelto: os.Open(\"list.txt\"): open list.txt: no such "
       "file "
       "or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Upload(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.want_stdout);
  }
  RunResult walk = Upload({"nope"});
  EXPECT_NE(walk.err.find("filepath.Walk(<uploadFilePath of \"nope\">, ...): "
                          "lstat nope: no such file or directory\n"),
            std::string::npos)
      << walk.err;
  EXPECT_TRUE(server_.Instructions().empty());
}

TEST_F(UploadTest, NoArgumentsDoesNothing) {
  RunResult r = Upload({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(UploadTest, GzipIsUnpackedLocally) {
  // Two members make one stream.
  WriteFile(dir_.Join("a.txt.gz"), Gzip("hel") + Gzip("lo"));
  RunResult r = Upload({"--format", "gzip", "a.txt.gz"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Uploaded file \"a.txt.gz\", which is a compressed format. It will "
            "be unpacked on the server, and its contents will appear in your "
            "environment\n");
  ASSERT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.Uploads()[0].sha256, kHelloSha);
  const std::string body = server_.Instructions()[0].body;
  EXPECT_NE(body.find(kHelloSha), std::string::npos);
  EXPECT_EQ(body.find("\"format\""), std::string::npos) << body;
}

TEST_F(UploadTest, DamagedGzipFailsEachAttempt) {
  std::string gz = Gzip("hello");
  gz[gz.size() - 6] ^= 0x55;  // the CRC of the member
  WriteFile(dir_.Join("bad.gz"), gz);
  RunResult r = Upload({"--format", "gzip", "bad.gz"});
  EXPECT_EQ(r.exit_code, 1);
  std::string line =
      "uploadFile(\"bad.gz\"): io.Copy(\"bad.gz\"): gzip: invalid checksum\n";
  size_t first = r.err.find(line);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(line, first + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"bad.gz\"\n");
}

// A gzip file cut short after hashing fails its upload as a changed file,
// not as damaged data; the next attempt hashes what is left.
TEST_F(UploadTest, GzipFileCutShortWhileUploading) {
  // Far more than the decompressor reads ahead, so that the cut falls in
  // what is still to be read.
  std::string text(1 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : text) c = static_cast<char>(gen());
  const std::string gz = Gzip(text);
  const std::string path = dir_.Join("a.gz");
  WriteFile(path, gz);
  FakeReply reply{200, FakeIntakeServer::UploadInstructionBody("{upload}")};
  reply.before_reply = [&] { truncate(path.c_str(), gz.size() / 2); };
  server_.ScriptInstruction(reply);
  RunResult r = Upload({"--format", "gzip", "a.gz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("doing HTTP request: file changed while uploading\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("uploadFile(\"a.gz\"): io.Copy(\"a.gz\"): unexpected "
                       "EOF\n"),
            std::string::npos)
      << r.err;
  for (const auto& u : server_.Uploads()) EXPECT_FALSE(u.complete);
}

TEST_F(UploadTest, StoreFilenameFalse) {
  WriteFile(dir_.Join("f"), "hello");
  RunResult r = Upload({"--store_filename=false", "f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Uploaded file \"f\" with content sha256 ") +
                       kHelloSha + " using filename \"<unspecified>\"\n");
  EXPECT_EQ(server_.Uploads()[0].file_name, "uploaded_file");
  EXPECT_EQ(server_.Instructions()[0].body.find("filePath"), std::string::npos);
}

TEST_F(UploadTest, AlreadyExistsStillPrintsSuccess) {
  server_.ScriptInstruction(
      {200, R"({"fileActions":[{"action":"NO_ACTION_ALREADY_EXISTS"}]})"});
  WriteFile(dir_.Join("f"), "hello");
  RunResult r = Upload({"f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Uploaded file \"f\""), std::string::npos);
  EXPECT_TRUE(server_.Uploads().empty());
}

TEST_F(UploadTest, SizeLimitAndUnopenableFiles) {
  WriteFile(dir_.Join("big"), "hello");
  WriteFile(dir_.Join("empty"), "");
  mkfifo(dir_.Join("fifo").c_str(), 0644);
  RunResult r = Upload({"--max_size", "0", "big", "empty", "fifo"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("os.Open(\"big\") error: file size is 5 which is larger "
                       "than configured max file size (0 bytes)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("os.Open(\"fifo\") error: open fifo: not a regular file\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Uploaded file \"empty\""), std::string::npos);
  // Files that were not uploaded make the command fail.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("failed to upload paths: \"fifo\"\n"), std::string::npos)
      << r.out;
}

TEST_F(UploadTest, UploadFailureIsRetriedThenReported) {
  server_.ScriptUpload({500, "no"});
  server_.ScriptUpload({500, "still no"});
  WriteFile(dir_.Join("f"), "hello");
  RunResult r = Upload({"f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("uploadFile(\"f\"): AddObject(\"f\") file upload error: <"),
      std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("object upload had response code 500 with body: still no"),
      std::string::npos);
  EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n");
}

// An installation whose cryptography library offers no SHA-256 (its
// configuration loads only the provider without algorithms): a file whose
// digest cannot be computed is reported and nothing is sent for it.
TEST_F(UploadTest, LibraryWithoutSha256SendsNothing) {
  WriteFile(dir_.Join("openssl.cnf"),
            "openssl_conf = init\n"
            "[init]\nproviders = providers\n"
            "[providers]\nnull = null\n"
            "[null]\nactivate = 1\n");
  WriteFile(dir_.Join("f"), "hello");
  RunOptions opts;
  opts.args = {"objects", "upload", "--asset", "tok", "f"};
  opts.work_dir = dir_.path();
  opts.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server_.BaseURL()},
              {"OPENSSL_CONF", dir_.Join("openssl.cnf")}};
  opts.timeout = std::chrono::seconds(60);
  RunResult r = RunBinary(testutil::KeltoBinary(), opts);

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("uploadFile(\"f\"): SHA-256: the cryptography library "
                       "could not find SHA-256: error:0308010C:digital "
                       "envelope routines::unsupported\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n");
  EXPECT_TRUE(server_.Instructions().empty());
  EXPECT_TRUE(server_.Uploads().empty());
}

TEST_F(UploadTest, InvalidUTF8NameFailsCleanly) {
  std::string name = "bad\xff";
  WriteFile(dir_.Join(name), "hello");
  RunResult r = Upload({name});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("marshalling file metadata into JSON"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.Instructions().empty());
}

// Three at a time: the uploads are held until three are in flight, so that
// they overlap however slowly the run is scheduled, and a fourth at once
// would be counted while the others are held. The pause before each reply
// only widens that window: passing does not depend on it.
TEST_F(UploadTest, ParallelBound) {
  mkdir(dir_.Join("d").c_str(), 0755);
  for (int i = 0; i < 8; ++i) {
    WriteFile(dir_.Join("d/f" + std::to_string(i)), "x" + std::to_string(i));
    server_.ScriptUpload({200, "", std::chrono::milliseconds(50)});
  }
  server_.HoldUploadsUntilInFlight(3, std::chrono::seconds(20));
  RunResult r = Upload({"d"}, 3);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.Uploads().size(), 8u);
  EXPECT_EQ(server_.MaxInFlightUploads(), 3);
}

// Under an address-space limit of 600 MB, 32 workers and their buffers
// fit: every file is uploaded, a few or many, and the run ends as usual.
TEST_F(UploadTest, EveryFileUploadsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves the address space for itself";
#endif
  for (int files : {16, 300}) {
    const std::string dir = "d" + std::to_string(files);
    mkdir(dir_.Join(dir).c_str(), 0755);
    for (int i = 0; i < files; ++i) {
      WriteFile(dir_.Join(dir + "/f" + std::to_string(i)),
                "x" + std::to_string(i));
    }
    for (const char* kib : {"1500000", "600000"}) {
      SCOPED_TRACE(std::to_string(files) + " files, ulimit -v " + kib);
      RunOptions opts;
      opts.args = {
          "-c",
          std::string("ulimit -c 0; ulimit -v ") + kib + "; exec \"$0\" \"$@\"",
          testutil::KeltoBinary(),
          "objects",
          "upload",
          "--asset",
          "tok",
          "-p",
          "32",
          dir};
      opts.work_dir = dir_.path();
      opts.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server_.BaseURL()}};
      RunResult r = RunBinary("/bin/sh", opts);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        EXPECT_NE(r.out.find("Uploaded file \"" + path + "\""),
                  std::string::npos)
            << path << "\n"
            << r.out;
      }
    }
  }
}

// Under a limit that leaves room for fewer uploads at once than asked, as
// many run as fit, and the command says so once: every file arrives, once,
// and the server never has more in flight than that. The uploads are held
// until 32 are in flight (or two seconds have passed), so that all that
// run overlap however slowly they are scheduled. The limits of descriptors
// are 19 and 43 above those that kelto inherits and its own two (24 and 48
// where it inherits only the standard three).
TEST_F(UploadTest, UnderALimitFewerRunAtOnceAndEveryFileArrives) {
  const std::vector<std::string> paths = MakeFiles("d", 40, 20000);
  struct Case {
    std::string limit;
    // What the notice names of it.
    std::string named;
  };
  const std::string inherited = "$(ls /proc/self/fd | wc -l) - 1";
  const Case cases[] = {
      {"ulimit -n $((" + inherited + " + 2 + 19))", "ulimit -n [0-9]+"},
      {"ulimit -n $((" + inherited + " + 2 + 43))", "ulimit -n [0-9]+"},
      {"ulimit -v 150000", "ulimit -v 150000"},
  };
  for (const Case& c : cases) {
    const std::string& limit = c.limit;
    SCOPED_TRACE(limit);
#if defined(__SANITIZE_ADDRESS__)
    if (limit.find("-v") != std::string::npos) continue;
#endif
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.HoldUploadsUntilInFlight(32, std::chrono::seconds(2));
    RunResult r = UploadUnder(server, limit, {"-p", "32", "d"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch notice;
    const std::regex form("running ([0-9]+) at once, not 32: " + c.named +
                          "\n");
    ASSERT_TRUE(std::regex_match(r.err, notice, form)) << r.err;
    const int slots = std::stoi(notice[1]);
    EXPECT_GE(slots, 1);
    EXPECT_LT(slots, 32);
    EXPECT_LE(server.MaxInFlightUploads(), slots);
    for (const std::string& path : paths) {
      EXPECT_EQ(UploadedLines(r.out, path), 1) << path << "\n" << r.out;
    }
    int stored = 0;
    for (const testutil::UploadRecord& u : server.Uploads()) {
      stored += u.complete && u.reply_status == 200;
    }
    EXPECT_EQ(stored, 40);
  }
}

// A user id that no account has and no process runs as, from 43300 up;
// 0 when none is found. Its limit of tasks then counts only what runs as
// it.
uid_t FreeUserId() {
  std::vector<uid_t> running;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      struct stat st;
      const std::string path = std::string("/proc/") + entry->d_name;
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
          ::stat(path.c_str(), &st) == 0) {
        running.push_back(st.st_uid);
      }
    }
    ::closedir(proc);
  }
  for (uid_t uid = 43300; uid < 43400; ++uid) {
    if (::getpwuid(uid) == nullptr &&
        std::find(running.begin(), running.end(), uid) == running.end()) {
      return uid;
    }
  }
  return 0;
}

// Under a limit of tasks, as a user that runs nothing else, as many
// uploads run at once as leave room for their threads, and every file
// arrives.
TEST_F(UploadTest, UnderALimitOfTasksFewerRunAtOnceAndEveryFileArrives) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user takes root";
  const uid_t uid = FreeUserId();
  ASSERT_NE(uid, 0u);
  const std::vector<std::string> paths = MakeFiles("d", 40, 2000);
  namespace fs = std::filesystem;
  // Open to the user, and kelto where the user can run it.
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(dir_.path())) {
    fs::permissions(entry.path(), fs::perms::all);
  }
  fs::permissions(dir_.path(), fs::perms::all);
  const std::string binary = dir_.Join("kelto");
  fs::copy_file(testutil::KeltoBinary(), binary);
  fs::permissions(binary, fs::perms::all);
  FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  server.HoldUploadsUntilInFlight(32, std::chrono::seconds(2));
  RunOptions opts;
  const std::string id = std::to_string(uid);
  opts.args = {"--reuid=" + id,
               "--regid=" + id,
               "--clear-groups",
               "/bin/bash",
               "-c",
               "ulimit -c 0; ulimit -u 12; exec \"$0\" \"$@\"",
               binary,
               "objects",
               "upload",
               "--asset",
               "tok",
               "-p",
               "32",
               "d"};
  opts.work_dir = dir_.path();
  opts.home = dir_.path();
  opts.env = {{"KELTO_INTAKE_SERVER_ADDRESS", server.BaseURL()}};
  opts.timeout = std::chrono::seconds(100);
  RunResult r = RunBinary("/usr/bin/setpriv", opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch notice;
  ASSERT_TRUE(std::regex_match(
      r.err, notice,
      std::regex("running ([0-9]+) at once, not 32: ulimit -u 12\n")))
      << r.err;
  EXPECT_LE(server.MaxInFlightUploads(), std::stoi(notice[1]));
  for (const std::string& path : paths) {
    EXPECT_EQ(UploadedLines(r.out, path), 1) << path << "\n" << r.out;
  }
}

// With too few descriptors for even one upload at a time (its file, the
// HTTP client's socket pair and a connection), each file that cannot go
// fails by name, saying why, and at once: no instruction request waits to
// be tried again for a connection that the limit refuses. The limits are
// none to three above the descriptors that kelto inherits and its own two
// (a pipe for the signals that end it), as a shell counts them; in one of
// them at least, a file opens and its connection cannot be made.
TEST_F(UploadTest, WithTooFewDescriptorsEachFileFailsByNameAtOnce) {
  const std::vector<std::string> paths = MakeFiles("d", 4);
  int runs_that_failed_files = 0;
  for (int spare : {0, 1, 2, 3}) {
    SCOPED_TRACE(std::to_string(spare) + " spare");
    // What `ls` lists of its own: those it inherits and its directory's.
    const std::string limit =
        "ulimit -n $(($(ls /proc/self/fd | wc -l) - 1 + 2 + " +
        std::to_string(spare) + "))";
    RunResult r = UploadUnder(server_, limit, {"-p", "2", "d"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("will retry"), std::string::npos) << r.err;
    int failed = 0;
    for (const std::string& line : Lines(r.err)) {
      const bool of_a_file =
          line.starts_with("uploadFile(") || line.starts_with("os.Open(");
      failed += of_a_file;
      if (of_a_file || line.starts_with("filepath.Walk(")) {
        EXPECT_TRUE(line.ends_with(": too many open files")) << line;
      }
    }
    runs_that_failed_files += failed > 0;
    for (const std::string& path : paths) {
      const bool named =
          r.out.find("failed to upload paths: ") != std::string::npos &&
          (r.out.find("\"" + path + "\"") != std::string::npos ||
           r.out.find("\"d\"") != std::string::npos);
      EXPECT_TRUE(UploadedLines(r.out, path) == 1 || named) << path << "\n"
                                                            << r.out << r.err;
    }
  }
  EXPECT_GT(runs_that_failed_files, 0);
}

// A slot whose file finds no descriptor to open it gives the file back for
// another slot and ends, and the pool runs one fewer from then on; the last
// slot's failure is the file's own, named once. The opens of "d/f0" fail
// as when the process has no descriptor left (a library preloaded), once
// or always. The uploads are held until two are in flight (or two seconds
// have passed): two never are once the slot that met the limit has ended.
TEST_F(UploadTest, ASlotWithoutADescriptorGivesItsFileBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's library must be the first one loaded";
#endif
  struct Case {
    std::string name;
    int parallel;
    // How many opens of d/f0 fail; empty: all.
    std::string times;
    // Whether d/f0 fails, by name.
    bool fails;
  };
  const Case cases[] = {
      {"two slots, the first open fails", 2, "1", false},
      {"four slots, every open fails", 4, "", true},
      {"one slot, the first open fails", 1, "1", true},
  };
  const std::vector<std::string> paths = MakeFiles("d", 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIntakeServer server;
    ASSERT_TRUE(server.Start());
    server.HoldUploadsUntilInFlight(2, std::chrono::seconds(2));
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", KELTO_NO_DESCRIPTOR_SHIM},
        {"KELTO_TEST_NO_DESCRIPTOR_NAME", "f0"}};
    if (!c.times.empty()) env["KELTO_TEST_NO_DESCRIPTOR_TIMES"] = c.times;
    RunResult r = UploadUnder(server, "true",
                              {"-p", std::to_string(c.parallel), "d"}, env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    for (size_t i = 1; i < paths.size(); ++i) {
      EXPECT_EQ(UploadedLines(r.out, paths[i]), 1) << paths[i] << "\n"
                                                   << r.out << r.err;
    }
    if (c.fails) {
      EXPECT_EQ(r.exit_code, 1);
      // Then the usage.
      EXPECT_TRUE(r.err.starts_with(
          "os.Open(\"d/f0\") error: open d/f0: too many open files\n"
          "Error: failed to upload paths: \"d/f0\"\n"))
          << r.err;
      EXPECT_EQ(UploadedLines(r.out, "d/f0"), 0) << r.out;
      EXPECT_EQ(server.Uploads().size(), paths.size() - 1);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(UploadedLines(r.out, "d/f0"), 1) << r.out;
      EXPECT_EQ(server.Uploads().size(), paths.size());
      EXPECT_EQ(server.MaxInFlightUploads(), 1);
    }
  }
}

}  // namespace
}  // namespace kelto::objects
