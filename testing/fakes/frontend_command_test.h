// The fixture of end-to-end tests of commands that talk to the frontend: the
// real kelto binary with its own HOME (also its working directory), pointed
// at a fake frontend on 127.0.0.1 over plaintext, with the auth token
// "token-1" and the environment "env1" set through KELTO_ variables.
//
//   TEST_F(FrontendCommandTest, Deletes) {
//     fake_.Script(fakes::FakeFrontend::Path("Tags/DeleteTag"),
//                  fakes::Reply::Ok(google::protobuf::Empty()));
//     testutil::RunResult r = Run("tags delete --name t1");
//     EXPECT_EQ(r.exit_code, 0);
//   }
#ifndef KELTO_TESTING_FAKES_FRONTEND_COMMAND_TEST_H_
#define KELTO_TESTING_FAKES_FRONTEND_COMMAND_TEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::fakes {

class FrontendCommandTest : public ::testing::Test {
 protected:
  // What a run gets besides its command line.
  struct Options {
    std::map<std::string, std::string> env;  // added or replaced
    std::vector<std::string> unset;          // of the default variables
    std::string stdin_text;
    std::optional<uint64_t> file_size_limit;  // in bytes
    // Called with the standard error so far as it comes (RunOptions).
    std::function<void(const std::string& err)> on_stderr;
  };

  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    std::filesystem::create_directories(Path("tmp"));
  }

  // Runs `kelto <command_line>`.
  testutil::RunResult Run(const std::string& command_line, Options extra = {}) {
    testutil::RunOptions options;
    options.args = testutil::SplitArgs(command_line);
    options.home = home_.path();
    options.env = {
        {"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
        {"KELTO_PLAINTEXT", "true"},
        {"KELTO_AUTH_TOKEN", "token-1"},
        {"KELTO_ENVIRONMENT_ID", "env1"},
        {"TMPDIR", Path("tmp").string()},
    };
    for (const std::string& key : extra.unset) options.env.erase(key);
    for (auto& [k, v] : extra.env) options.env[k] = std::move(v);
    options.stdin_text = std::move(extra.stdin_text);
    options.file_size_limit = extra.file_size_limit;
    options.on_stderr = std::move(extra.on_stderr);
    testutil::RunResult r =
        testutil::RunBinary(testutil::KeltoBinary(), options);
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Expects the shell's report of a failed command: "Error: <message>" on
  // standard error (the usage follows), "Error running kelto: <message>" on
  // standard output after `printed` (what the command wrote before it
  // failed), and exit status 1.
  static void ExpectFailure(const testutil::RunResult& r,
                            const std::string& message,
                            const std::string& printed = "") {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, printed + "Error running kelto: " + message + "\n");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Error: " + message + "\n")
        << r.err;
  }

  std::filesystem::path Path(const std::string& rel) const {
    return std::filesystem::path(home_.path()) / rel;
  }
  std::filesystem::path ConfigDir() const { return Path(".config/kelto"); }

  // Writes `text` to `path`, creating directories.
  static void Write(const std::filesystem::path& path,
                    const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The permission bits of `path`, or -1 when it does not exist.
  static int Mode(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  FakeFrontend fake_;
  testutil::TempDir home_;
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FRONTEND_COMMAND_TEST_H_
