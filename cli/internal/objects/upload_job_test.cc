// The upload pool in-process, against the fake intake server: many files
// through a few workers, with faults, and no thread's work lost or mixed.
#include "cli/internal/objects/upload_job.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "intake/httpintake/client/client.h"
#include "intake/httpintake/client/client_testing.h"
#include "testing/httpfake/intake_server.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::objects {
namespace {

// Every file is uploaded whole or named among the failures, once; the
// lines of the workers never mix.
TEST(UploadJobTest, EveryFileOnceThroughTheWorkers) {
  testutil::FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  testutil::FaultRates faults;
  faults.upload = 0.3;
  faults.seed = 7;
  server.InjectFaults(faults);

  testutil::TempDir dir;
  std::filesystem::create_directory(dir.Join("files"));
  std::map<std::string, std::string> want;  // path -> SHA-256
  for (int i = 0; i < 40; ++i) {
    const std::string path = dir.Join("files/f" + std::to_string(i));
    const std::string data(static_cast<size_t>(i) * 97, 'a' + i % 26);
    std::ofstream(path) << data;
    want[path] = testutil::Sha256Hex(data);
  }

  std::unique_ptr<httpintake::Client> client =
      httpintake::Client::New(server.BaseURL());
  httpintake::BackoffEnv env = httpintake::BackoffEnv::Real();
  env.sleep = [](httpintake::Duration) {};
  httpintake::ClientTestPeer::SetBackoffEnv(*client, env);
  UploadOptions options;
  options.asset = "tok";
  options.parallel = 8;
  options.attempts = 2;
  std::ostringstream out, err;
  errors::Error result =
      ObjectsUpload(options, {dir.Join("files")}, *client, out, err);

  std::map<std::string, int> uploaded;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "Uploaded file \"";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string path = line.substr(
        prefix.size(), line.find('"', prefix.size()) - prefix.size());
    ++uploaded[path];
    EXPECT_NE(line.find("with content sha256 " + want[path]), std::string::npos)
        << line;
  }
  for (const auto& [path, digest] : want) {
    SCOPED_TRACE(path);
    const bool failed =
        !result.ok() &&
        result.Message().find("\"" + path + "\"") != std::string::npos;
    const int lines_of_path = uploaded.count(path) ? uploaded.at(path) : 0;
    EXPECT_EQ(lines_of_path + (failed ? 1 : 0), 1) << err.str();
  }
  // What the server holds: each uploaded file whole, with its digest.
  std::map<std::string, std::string> stored;
  for (const testutil::UploadRecord& u : server.Uploads()) {
    if (u.complete && u.reply_status == 200) stored[u.file_name] = u.sha256;
  }
  for (const auto& [path, count] : uploaded) {
    if (count > 0) {
      EXPECT_EQ(stored[path], want[path]) << path;
    }
  }
  EXPECT_LE(server.MaxInFlightUploads(), 8);
}

// The library keeps a method of its own for tests like this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The cryptography library's random source replaced, while it lives, by one
// that fails its `fail_at`-th request and fills the others with a count.
class FailingRandomSource {
 public:
  explicit FailingRandomSource(int fail_at) {
    fail_at_ = fail_at;
    calls_ = 0;
    RAND_set_rand_method(&kMethod);
  }
  ~FailingRandomSource() { RAND_set_rand_method(nullptr); }
  int calls() const { return calls_; }

 private:
  static int Bytes(unsigned char* buf, int num) {
    const int call = ++calls_;
    if (call == fail_at_) return 0;
    for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(call + i);
    return 1;
  }
  static int Status() { return 1; }

  static inline std::atomic<int> fail_at_{0};
  static inline std::atomic<int> calls_{0};
  static inline const RAND_METHOD kMethod = {nullptr, &Bytes, nullptr,
                                             nullptr, &Bytes, &Status};
};
#pragma GCC diagnostic pop

// A file whose upload finds no random bytes for its multipart boundary (the
// random source's state of a new thread is made on first use and needs
// memory) fails by name; the other files upload.
TEST(UploadJobTest, NoRandomBytesForTheBoundaryFailsThatFile) {
  testutil::FakeIntakeServer server;
  ASSERT_TRUE(server.Start());
  testutil::TempDir dir;
  std::filesystem::create_directory(dir.Join("d"));
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.Join("d/f" + std::to_string(i)));
    std::ofstream(paths.back()) << "content " << i;
  }
  std::unique_ptr<httpintake::Client> client =
      httpintake::Client::New(server.BaseURL());
  UploadOptions options;
  options.asset = "tok";
  options.parallel = 2;
  options.attempts = 1;
  std::ostringstream out, err;
  errors::Error result;
  {
    FailingRandomSource random(/*fail_at=*/2);
    result = ObjectsUpload(options, {dir.Join("d")}, *client, out, err);
    EXPECT_GE(random.calls(), 4);
  }
  int failed = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const bool done =
        out.str().find("Uploaded file \"" + path + "\"") != std::string::npos;
    const bool named =
        result.Message().find("\"" + path + "\"") != std::string::npos;
    EXPECT_NE(done, named) << out.str() << err.str() << result.Message();
    if (named) {
      ++failed;
      EXPECT_NE(
          err.str().find("uploadFile(\"" + path + "\"): AddObject(\"" + path +
                         "\") file upload error: multipart boundary: "
                         "no random bytes: "),
          std::string::npos)
          << err.str();
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(result.Message().rfind("failed to upload paths: ", 0), 0u)
      << result.Message();
  EXPECT_EQ(server.Uploads().size(), 3u);
}

}  // namespace
}  // namespace kelto::objects
