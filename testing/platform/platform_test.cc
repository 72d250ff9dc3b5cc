// The bundled test platform end to end: the real kelto binary, every
// command of it, against the platform's servers on 127.0.0.1, each answer
// consistent with what the commands before it made.
#include "testing/platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/client/client_testing.h"
#include "testing/run_binary.h"
#include "testing/sha256_hex.h"

namespace kelto::platform {
namespace {

using testutil::RunResult;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    errors::Error started = platform_.Start();
    ASSERT_TRUE(started.ok()) << started.Message();
  }

  // Runs `kelto <command_line>` in its HOME, pointed at the platform as
  // scripts/demo points it, with `env` added. No auth token is set: the one
  // that `auth login` stores is used, or one in `env`.
  RunResult Run(const std::string& command_line,
                const std::string& stdin_text = "",
                const std::map<std::string, std::string>& env = {}) {
    testutil::RunOptions options;
    options.args = testutil::SplitArgs(command_line);
    options.home = home_.path();
    options.env = {
        {"KELTO_PLINTHWORK_FRONTEND_ADDRESS",
         platform_.plinthwork_frontend_address()},
        {"KELTO_INTAKE_SERVER_ADDRESS", platform_.intake_server_address()},
        {"KELTO_GRPC_INTAKE_SERVER_ADDRESS",
         platform_.grpc_intake_server_address()},
        {"KELTO_PLAINTEXT", "true"},
        {"KELTO_ENVIRONMENT_ID", kDemoEnvironment},
        {"TMPDIR", home_.path()},
    };
    for (const auto& [key, value] : env) options.env[key] = value;
    options.stdin_text = stdin_text;
    RunResult r = testutil::RunBinary(testutil::KeltoBinary(), options);
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    EXPECT_FALSE(r.timed_out) << command_line;
    return r;
  }

  // Runs a command that must succeed and print each of `want` (and none
  // of `absent`); returns what it printed, standard output then standard
  // error (where `version` writes).
  std::string Succeed(const std::string& command_line,
                      const std::vector<std::string>& want,
                      const std::vector<std::string>& absent = {},
                      const std::string& stdin_text = "") {
    SCOPED_TRACE("kelto " + command_line);
    RunResult r = Run(command_line, stdin_text);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string printed = r.out + r.err;
    for (const std::string& w : want) {
      EXPECT_NE(printed.find(w), std::string::npos) << "want " << w << "\n"
                                                    << printed;
    }
    for (const std::string& a : absent) {
      EXPECT_EQ(printed.find(a), std::string::npos) << "absent " << a << "\n"
                                                    << printed;
    }
    return printed;
  }

  // The text in `out` between `before` and the next double quote.
  static std::string Quoted(const std::string& out, const std::string& before) {
    size_t at = out.find(before);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << before << " in " << out;
      return "";
    }
    at += before.size();
    return out.substr(at, out.find('"', at) - at);
  }

  std::string Path(const std::string& rel) const { return home_.Join(rel); }
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(
        std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakePlatform platform_;
  testutil::TempDir home_;
};

TEST_F(PlatformTest, EveryCommandAnswersFromOneState) {
  const std::string text = "first sample\n";
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 7));
  Write("samples/a.txt", text);
  Write("samples/docs/b.bin", binary);
  Write("rules/demo.yara",
        "rule demo_text { strings: $a = \"FIRST SAMPLE\" nocase "
        "condition: $a }\n"
        "rule demo_size { condition: filesize < 10KB }\n");
  const std::string sha_text = testutil::Sha256Hex(text);
  const std::string sha_binary = testutil::Sha256Hex(binary);
  const std::string md5_binary = testutil::DigestHex(hashes::MD5, binary);
  std::filesystem::create_directories(Path("objects"));
  std::filesystem::create_directories(Path("fetched-rules"));

  // What later commands name comes from what these print.
  Succeed("auth login", {"kelto auth token successfully saved!"}, {},
          "pasted-token\n");
  const std::string laptop =
      Quoted(Succeed("onboard laptop", {"Created asset: "}), "Asset ID: \"");
  const std::string server = Quoted(
      Succeed("plinthwork mkasset server", {"Created asset: \"server\""}),
      "Asset ID: \"");
  const std::string lab = Quoted(
      Succeed("plinthwork mkenv lab", {"Created environment: ", "\"lab\""}),
      "id:{id:\"");
  Succeed("objects upload --asset " + laptop + " samples",
          {"Uploaded file \"samples/a.txt\" with content sha256 " + sha_text,
           "with content sha256 " + sha_binary});
  Succeed("yara upload rules", {"Rule: \"demo_text\"] - Successfully created",
                                "Rule: \"demo_size\"] - Successfully created"});
  const std::string tag =
      Quoted(Succeed("tags create --value reviewed --asset.id " + server,
                     {"Successfully created tag "}),
             "name:\"");
  ASSERT_FALSE(laptop.empty());
  ASSERT_FALSE(server.empty());
  ASSERT_FALSE(lab.empty());
  ASSERT_FALSE(tag.empty());

  struct Step {
    std::string command;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const Step steps[] = {
      {"version", {"Version: "}, {}},
      {"config", {platform_.plinthwork_frontend_address()}, {"pasted-token"}},
      {"completion", {"kelto"}, {}},
      {"auth maintenance", {"maintenance-"}, {}},
      {"plinthwork getorgs", {"demo-org", "Demo organization"}, {}},
      {"plinthwork getenvs", {"lab", lab, kDemoEnvironment}, {}},
      {"query assets",
       {laptop, "laptop", "server", "Demo asset", "demo-token"},
       {}},
      {"query files", {sha_text, sha_binary, "200000"}, {}},
      {"objects download -t objects " + sha_text, {"download complete"}, {}},
      {"objects download -t objects " + md5_binary, {"download complete"}, {}},
      {"objects detonate " + sha_text, {"SUCCESS: Report at "}, {"FAILURE"}},
      {"objects detonate -r " + sha_text, {"SUCCESS: Report at "}, {}},
      {"yara list", {"demo_text", "demo_size"}, {}},
      {"query rules", {"demo_text", "STATUS_ACTIVE"}, {}},
      {"yara download -t fetched-rules", {"demo_text.yara", "demo_size.yara"}},
      // The nocase text string is in the text file alone.
      {"plinthwork getmatches", {"demo_text", sha_text}, {sha_binary}},
      {"tags delete --name " + tag, {"Successfully deleted tag " + tag}, {}},
      {"yara delete --rule_name demo_text --rule_version 1",
       {"Successfully deleted rule \"demo_text\""},
       {}},
      {"yara list --json", {"demo_size"}, {"demo_text"}},
      {"query ips", {"192.0.2.10"}, {}},
      {"query hostnames", {"c2.demo.example"}, {}},
      {"objects filter create skip-big 'size > 100'", {"done"}, {}},
      {"objects filter list", {"skip-big", "size > 100"}, {}},
      {"objects filter delete skip-big", {}, {}},
      {"objects filter list", {}, {"skip-big"}},
      {"auth logout", {}, {}},
  };
  for (const Step& step : steps) Succeed(step.command, step.want, step.absent);

  EXPECT_EQ(Read("objects/" + sha_text), text);
  EXPECT_EQ(Read("objects/" + md5_binary), binary);
  EXPECT_NE(Read("fetched-rules/demo_text.yara").find("FIRST SAMPLE"),
            std::string::npos);
}

// What names nothing fails as on a real server, never as a call that the
// platform does not serve.
TEST_F(PlatformTest, UnknownIdsAreNotFound) {
  const std::string none(64, '0');
  const std::map<std::string, std::string> token = {
      {"KELTO_AUTH_TOKEN", "token-1"}};
  struct Case {
    std::string command;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"objects download " + none, {}},
      {"objects detonate " + none, {}},
      {"objects detonate -r " + none, {}},
      {"yara delete --rule_name missing --rule_version 1", {}},
      {"tags delete --name missing", {}},
      {"tags create --value v --asset.id missing", {}},
      {"tags create --value v --object.sha256 " + none, {}},
      {"query files", {{"KELTO_ENVIRONMENT_ID", "missing"}}},
      {"auth maintenance", {{"KELTO_ENVIRONMENT_ID", "missing"}}},
      {"plinthwork mkasset box", {{"KELTO_ENVIRONMENT_ID", "missing"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kelto " + c.command);
    std::map<std::string, std::string> env = token;
    for (const auto& [key, value] : c.env) env[key] = value;
    RunResult r = Run(c.command, "", env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("code = NotFound"), std::string::npos) << r.err;
  }
}

// Uploads as the HTTP intake client sends them for `objects upload`, each
// to a platform of its own: an upload token that names no asset is
// refused before anything of the file is read, as the intake server
// refuses it; an upload that the client gives up before its body ends is
// listed to the operator as incomplete, never as a file received.
TEST(PlatformUploadsTest, RefusedUnknownAssetsAndIncompleteBodies) {
  std::string content(2 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 131 + (i >> 9));
  }
  const std::string sha = testutil::Sha256Hex(content);
  constexpr size_t kAll = std::string::npos;
  const struct {
    const char* name;
    std::string asset;
    size_t give_up_after;
    std::string error;    // a part of the upload's error; empty: success
    std::string listing;  // a pattern of what `uploads` lists then
  } cases[] = {
      {"the asset that the platform starts with", "demo-token", kAll, "",
       "a\\.bin 2097152 " + sha + "\n"},
      {"an upload token that names no asset", "missing", kAll,
       "returned no upload instructions: asset \"missing\" not found", ""},
      {"given up before the body ended", "demo-token", 1 << 20,
       "file changed while uploading", "a\\.bin \\d+ incomplete\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    errors::Error started = platform.Start();
    ASSERT_TRUE(started.ok()) << started.Message();
    std::unique_ptr<httpintake::Client> client =
        httpintake::Client::New(platform.intake_server_address());
    // A refusal is asked again, as the client retries, without waiting.
    httpintake::BackoffEnv env = httpintake::BackoffEnv::Real();
    env.sleep = [](httpintake::Duration) {};
    httpintake::ClientTestPeer::SetBackoffEnv(*client, env);
    orrindale::plinthwork::intake::http::api::File meta;
    meta.set_file_path("a.bin");
    meta.mutable_expected_attributes()->add_identifiers()->set_sha256(sha);
    meta.mutable_expected_attributes()->set_size(content.size());
    // Given up as kelto's reader of a file that changed under it fails.
    httpintake::StringReader reader(content, c.give_up_after,
                                    "file changed while uploading");

    // Each retry is logged as a warning.
    ::testing::internal::CaptureStderr();
    errors::Error err = client->AddObject(httpintake::UploadCancellation{},
                                          reader, c.asset, meta);
    ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.error), std::string::npos)
          << err.Message();
    }
    if (c.listing.empty()) {
      EXPECT_EQ(reader.reads(), 0);
      EXPECT_EQ(platform.UploadsListing(), "");
      continue;
    }
    // The server ends an upload given up mid-body once it meets the end of
    // the connection, after the client has returned.
    const auto bound =
        std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (platform.Uploads().empty() &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string listing = platform.UploadsListing();
    EXPECT_TRUE(std::regex_match(listing, std::regex(c.listing))) << listing;
  }
}

}  // namespace
}  // namespace kelto::platform
