// `kelto tags` end to end against the fake frontend.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "api/tag.pb.h"
#include "plinthwork/frontend/api/tags.pb.h"
#include "testing/fakes/frontend_command_test.h"
#include "testing/shown_server_text.h"

namespace kelto::cli::tag {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

const std::string kCreate = FakeFrontend::Path("Tags/CreateTag");
const std::string kDelete = FakeFrontend::Path("Tags/DeleteTag");

class TagsTest : public fakes::FrontendCommandTest {
 protected:
  // The tag commands print their failure themselves, without usage, and
  // exit with status 1.
  static void ExpectReported(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + message + "\n");
  }
};

// Runs `tags create` with zero, one and two identifiers: a count of exactly one reaches the
// service, and the sent entity then matches the flag. The fake is shared by the cases, so each
// compares the number of calls with the one taken before it ran.
TEST_F(TagsTest, CreateCountsIdentifiers) {
  struct Case {
    std::string name;
    std::string flags;
    std::string error;   // empty: the tag is sent
    std::string entity;  // the sent entity's text form
  };
  // The rows with an error also pin what counts as given: a rule version without a name and an
  // object ID of 0 count as nothing.
  const Case cases[] = {
      {"none", "", "Must specify one asset, rule or object to tag", ""},
      {"rule version alone", "--rule.version 3",
       "Must specify one asset, rule or object to tag", ""},
      {"object id zero", "--object.id 0",
       "Must specify one asset, rule or object to tag", ""},
      {"asset and sha256", "--asset.id a1 --object.sha256 ab",
       "Please specify only one identifier of an asset, rule or object to "
       "tag",
       ""},
      {"rule and object id", "--rule.name r --object.id 4",
       "Please specify only one identifier of an asset, rule or object to "
       "tag",
       ""},
      {"asset", "--asset.id a1", "", "asset_id {\n  id: \"a1\"\n}\n"},
      {"rule", "--rule.name r1 --rule.version 4", "",
       "rule_id {\n  environment_id {\n    id: \"env1\"\n  }\n  name: "
       "\"r1\"\n  version: 4\n}\n"},
      {"object id", "--object.id 7", "", "object_id {\n  id: 7\n}\n"},
      {"sha1 as typed", "--object.sha1 ABC", "",
       "object_id {\n  sha1: \"ABC\"\n}\n"},
      {"md5", "--object.md5 0f", "", "object_id {\n  md5: \"0f\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearScript();
    // Calls are measured as a difference, so earlier cases do not matter: a refusal adds 0, a
    // success adds 1.
    size_t before = fake_.Calls().size();
    // The reply has a name and no key, unlike the request, so the printed line can only come from
    // the server's tag.
    orrindale::api::Tag stored;
    stored.set_name("tag-9");
    stored.set_value("v");
    if (c.error.empty()) fake_.Script(kCreate, Reply::Ok(stored));

    RunResult r = Run("tags create --key k --value v " + c.flags);
    auto calls = fake_.Calls();
    if (!c.error.empty()) {
      ExpectReported(r, c.error);
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully created tag name:\"tag-9\" value:\"v\"\n");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.method, kCreate);
    orrindale::api::Tag sent = call.RequestAs<fe::CreateTagRequest>().tag();
    EXPECT_EQ(sent.entity_id().DebugString(), c.entity);
    // With the entity checked, clearing it leaves the fields common to all sent tags, which have
    // the same text in each case.
    sent.clear_entity_id();
    EXPECT_EQ(
        sent.DebugString(),
        "key: \"k\"\nvalue: \"v\"\nenvironment_id {\n  id: \"env1\"\n}\n");
    // The call must carry the token once and as it is: one authorization value, without a scheme
    // in front.
    EXPECT_EQ(call.MetadataValues("authorization"),
              std::vector<std::string>{"token-1"});
  }
}

// The created tag comes from the server: its text form shows controls,
// bidirectional ones included, by number, never raw.
TEST_F(TagsTest, CreateShowsServerTextEscaped) {
  for (const testutil::ShownServerText& c : testutil::kShownServerTexts) {
    SCOPED_TRACE(c.name);
    orrindale::api::Tag stored;
    stored.set_name(c.sent);
    fake_.Script(kCreate, Reply::Ok(stored));
    RunResult r = Run("tags create --key k --value v --asset.id a1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully created tag name:\"" + std::string(c.shown) +
                         "\"\n");
  }
}

// With both the environment and the value missing, the environment error wins; with the
// environment set, the value check shows. Neither run reaches the service.
TEST_F(TagsTest, CreateChecksEnvironmentBeforeValue) {
  RunResult r =
      Run("tags create --asset.id a1", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  ExpectReported(r, "environment_id required for command, but not set");

  r = Run("tags create --asset.id a1");
  ExpectReported(r, "value cannot be empty");
  EXPECT_TRUE(fake_.Calls().empty());
}

// One failing call shows both points: the server's refusal is printed with its code name, and the
// recorded request has no name although --name was given.
TEST_F(TagsTest, CreateIgnoresNameAndReportsCallFailure) {
  fake_.Script(kCreate,
               Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  RunResult r = Run("tags create --name mine --value v --asset.id a1");
  ExpectReported(r, "rpc error: code = PermissionDenied desc = not yours");
  auto calls = fake_.Calls(kCreate);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].RequestAs<fe::CreateTagRequest>().tag().name(), "");
}

// The value and asset flags parse but leave no trace in the request, and the command succeeds with
// the environment unset.
TEST_F(TagsTest, DeleteSendsOnlyTheName) {
  fake_.Script(kDelete, Reply::Ok(google::protobuf::Empty()));
  RunResult r = Run("tags delete --name t1 --value v --asset.id a1",
                    {.unset = {"KELTO_ENVIRONMENT_ID"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Successfully deleted tag t1\n");
  auto calls = fake_.Calls(kDelete);
  ASSERT_EQ(calls.size(), 1u);
  fe::DeleteTagRequest sent = calls[0].RequestAs<fe::DeleteTagRequest>();
  EXPECT_EQ(sent.DebugString(), "name: \"t1\"\n");
}

// Three failures at different stages: the name check, the service's answer and the missing token.
TEST_F(TagsTest, DeleteFailuresExitWithOne) {
  RunResult r = Run("tags delete");
  ExpectReported(r, "name cannot be empty");
  EXPECT_TRUE(fake_.Calls().empty());

  fake_.Script(kDelete, Reply::Error(grpc::StatusCode::NOT_FOUND, "no tag"));
  r = Run("tags delete --name t1");
  ExpectReported(r, "rpc error: code = NotFound desc = no tag");

  r = Run("tags delete --name t1", {.unset = {"KELTO_AUTH_TOKEN"}});
  ExpectReported(r,
                 "auth_token required for command, but not set - Run \"kelto "
                 "auth login\" to fix");
  // The one call is the NOT_FOUND one; the missing token stopped the last run before it could
  // call.
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

// The registered digest flags are sha256, sha1 and md5; another name fails the command with no
// call made. The status is checked, not the wording of the error.
TEST_F(TagsTest, UnknownDigestFlagIsRefused) {
  RunResult r = Run("tags create --value v --object.sha3_256 ab");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(TagsTest, GroupAloneShowsUsage) {
  RunResult r = Run("tags");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The usage is looked for on the error stream although the status is 0; the pattern also
  // requires create to be listed first.
  EXPECT_NE(r.err.find("Available Commands:\n  create"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kelto::cli::tag
