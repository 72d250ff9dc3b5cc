// `kelto onboard` end to end against the fake frontend.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>

#include "lanternix/api/v202112/assets.pb.h"
#include "testing/closed_directory.h"
#include "testing/fakes/frontend_command_test.h"

namespace kelto::cli::onboard {
namespace {

namespace pub = ::orrindale::lanternix::api::v202112;
using fakes::Reply;
using testutil::RunResult;

// Serves both to script the fake's reply and to look up the calls it received, so the two can't
// name different methods.
const std::string kCreateAsset =
    fakes::MethodPath("orrindale.lanternix.api.v202112.Assets", "CreateAsset");

// Runs the real command line against a scripted fake frontend, then checks the output, the request
// sent and the file left in the configuration directory. A test scripts the CreateAsset reply
// before Run, because the command makes that call while it runs.
class OnboardTest : public fakes::FrontendCommandTest {
 protected:
  std::filesystem::path ConfigFile() const {
    return ConfigDir() / "kelto.yaml";
  }
  // The names in the configuration directory.
  std::vector<std::string> ConfigDirEntries() const {
    std::vector<std::string> names;
    // Directory iteration order is unspecified, so the names are sorted before they are compared
    // with a fixed list.
    for (const auto& e : std::filesystem::directory_iterator(ConfigDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static pub::Asset Created(const std::string& upload_token) {
    pub::Asset asset;
    asset.set_name("assets/as-9");
    asset.set_label("box");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // An empty token leaves the id submessage unset, which reads back as an empty string; this is
    // how a test gets a reply without a token.
    if (!upload_token.empty()) asset.mutable_id()->set_id(upload_token);
#pragma GCC diagnostic pop
    return asset;
  }
};

TEST_F(OnboardTest, CreatesAssetAndWritesConfig) {
  fake_.Script(kCreateAsset, Reply::Ok(Created("upload-1")));
  RunResult r = Run("onboard box");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created asset: \"assets/as-9\"\nAsset ID: \"upload-1\"\n");

  auto calls = fake_.Calls(kCreateAsset);
  // Stops the test here on a mismatch, since calls[0] below needs an element.
  ASSERT_EQ(calls.size(), 1u);
  // Wire bytes: field 1 (asset) holds 13 bytes, made of field 2 (label, "box", 2+3) and field 5
  // (environment id, 2+6), whose own field 1 is "env1". With the outer 2-byte header that makes
  // 15. The literals are split because "b" and "e" are hex digits and would otherwise be absorbed
  // into the preceding \x escape.
  EXPECT_EQ(calls[0].RequestAs<pub::CreateAssetRequest>().SerializeAsString(),
            std::string("\x0a\x0d"
                        "\x12\x03"
                        "box"
                        "\x2a\x06\x0a\x04"
                        "env1",
                        15));
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});

  std::string yaml = Read(ConfigFile());
  EXPECT_NE(yaml.find("asset_id: upload-1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("environment_id: env1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("plinthwork_frontend_address: " + fake_.address()),
            std::string::npos)
      << yaml;
  EXPECT_EQ(Mode(ConfigFile()), 0600);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"kelto.yaml"});

  // The next run reads it.
  r = Run("config", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("asset_id: upload-1\n"), std::string::npos) << r.out;
  // KELTO_ENVIRONMENT_ID is unset for this second run, so env1 shows that the value was read back
  // from the file.
  EXPECT_NE(r.out.find("environment_id: env1\n"), std::string::npos) << r.out;
}

TEST_F(OnboardTest, ReplacesExistingFileWithOwnerOnlyOne) {
  Write(ConfigFile(), "parallel: 3\nasset_id: old\n");
  // Starts wider than 0600, so the mode check below can't pass just because the old mode was kept.
  std::filesystem::permissions(ConfigFile(), std::filesystem::perms(0644));
  fake_.Script(kCreateAsset, Reply::Ok(Created("")));
  RunResult r = Run("onboard box");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A reply without the upload token shows and stores an empty id.
  EXPECT_EQ(r.out, "Created asset: \"assets/as-9\"\nAsset ID: \"\"\n");
  std::string yaml = Read(ConfigFile());
  EXPECT_NE(yaml.find("asset_id: \"\"\n"), std::string::npos) << yaml;
  // A setting the command doesn't touch survives, because WriteConfig prints the whole effective
  // configuration and not only the new id.
  EXPECT_NE(yaml.find("parallel: 3\n"), std::string::npos) << yaml;
  EXPECT_EQ(Mode(ConfigFile()), 0600);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"kelto.yaml"});
}

// A configuration directory closed to new files: the existing file is
// rewritten in place and still made owner-only, as it holds the token.
TEST_F(OnboardTest, RewrittenInPlaceFileIsOwnerOnlyToo) {
  Write(ConfigFile(), "parallel: 3\nasset_id: old\n");
  std::filesystem::permissions(ConfigFile(), std::filesystem::perms(0644));
  // Comes after the file is written and its mode set, since no new file can be created in the
  // directory from here on.
  testutil::ClosedDirectory closed(ConfigDir().string());
  if (!closed.ok()) GTEST_SKIP() << "cannot close a directory here";
  fake_.Script(kCreateAsset, Reply::Ok(Created("upload-1")));
  RunResult r = Run("onboard box");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string yaml = Read(ConfigFile());
  EXPECT_NE(yaml.find("asset_id: upload-1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("parallel: 3\n"), std::string::npos) << yaml;
  // The old file had 0644 and is not replaced by a new one, so this depends on in_place_takes_mode
  // in WriteConfig.
  EXPECT_EQ(Mode(ConfigFile()), 0600);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"kelto.yaml"});
}

// A configuration file that is a symbolic link stays one; the file it
// points to receives the new configuration.
TEST_F(OnboardTest, WritesThroughALink) {
  Write(Path("dotfiles/kelto.yaml"), "environment_id: old\n");
  std::filesystem::create_directories(ConfigDir());
  // A relative target is resolved from the link's own directory, so this relies on ConfigDir()
  // lying two levels below the directory that holds "dotfiles".
  std::filesystem::create_symlink("../../dotfiles/kelto.yaml", ConfigFile());
  fake_.Script(kCreateAsset, Reply::Ok(Created("upload-1")));
  RunResult r = Run("onboard box");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Renaming a new file over the link would leave a regular file here and the target unchanged.
  ASSERT_TRUE(std::filesystem::is_symlink(ConfigFile()));
  std::string yaml = Read(Path("dotfiles/kelto.yaml"));
  EXPECT_NE(yaml.find("asset_id: upload-1\n"), std::string::npos) << yaml;
  EXPECT_EQ(Mode(Path("dotfiles/kelto.yaml")), 0600);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"kelto.yaml"});
  // Counts the entries beside the target; a temporary file left there would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("dotfiles")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(OnboardTest, FailuresCreateNothing) {
  struct Case {
    std::string name;
    std::string command;
    Options options;
    std::string error;
  };
  // With both settings missing, the environment error wins because MkAsset asks for it first. The
  // quoted empty name still counts as one argument, so it passes ExactArgs and is refused only by
  // MkAsset, before any request is built.
  const Case cases[] = {
      {"no argument", "onboard", {}, "accepts 1 arg(s), received 0"},
      {"two arguments", "onboard a b", {}, "accepts 1 arg(s), received 2"},
      {"no environment, no token",
       "onboard box",
       {.unset = {"KELTO_ENVIRONMENT_ID", "KELTO_AUTH_TOKEN"}},
       "environment_id required for command, but not set"},
      {"no token",
       "onboard box",
       {.unset = {"KELTO_AUTH_TOKEN"}},
       "auth_token required for command, but not set - Run \"kelto auth "
       "login\" to fix"},
      {"empty name", "onboard ''", {}, "asset must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.command, c.options);
    ExpectFailure(r, c.error);
  }
  // Checked once after the loop: a call made or a file written by any of the cases would still
  // show here.
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(OnboardTest, CallFailureNamesTheRequest) {
  fake_.Script(kCreateAsset,
               Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "nope"));
  RunResult r = Run("onboard box");
  // The message carries the request's text form followed by the RPC status. Onboard returns on
  // this error before it reaches WriteConfig, hence no file.
  ExpectFailure(r,
                "client.CreateAsset(asset:{label:\"box\" "
                "environment_id:{id:\"env1\"}}) error: rpc error: code = "
                "PermissionDenied desc = nope");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

}  // namespace
}  // namespace kelto::cli::onboard
