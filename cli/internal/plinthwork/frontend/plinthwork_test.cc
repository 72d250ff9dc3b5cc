// `kelto plinthwork` end to end against the fake frontend.
#include <gtest/gtest.h>

#include <string>

#include "api/environment.pb.h"
#include "lanternix/api/v202112/assets.pb.h"
#include "plinthwork/frontend/api/environments.pb.h"
#include "plinthwork/frontend/api/organizations.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "testing/fakes/frontend_command_test.h"
#include "testing/shown_server_text.h"

namespace kelto::cli::plinthwork {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace pub = ::orrindale::lanternix::api::v202112;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

// These paths name the calls in two ways: a test scripts replies under them, then reads back the
// requests that arrived there.
const std::string kRules = FakeFrontend::Path("Query/QueryYaraRules");
const std::string kObjects = FakeFrontend::Path("Query/QueryObjects");
const std::string kGetEnvs = FakeFrontend::Path("Environments/GetEnvironments");
const std::string kCreateEnv =
    FakeFrontend::Path("Environments/CreateEnvironment");
const std::string kListOrgs =
    FakeFrontend::Path("Organizations/ListOrganizations");
// CreateAsset belongs to the public API, not to the frontend's own services, so its path is built
// from the full service name.
const std::string kCreateAsset =
    fakes::MethodPath("orrindale.lanternix.api.v202112.Assets", "CreateAsset");

// Tests queue replies on the fake server, run a whole command line and check its output and the
// recorded requests. Replies for one path are used up in the order they were scripted, so that
// order must follow the calls the command makes.
class PlinthworkTest : public fakes::FrontendCommandTest {
 protected:
  static void AddRule(fe::QueryYaraRulesResponse& reply,
                      const std::string& name, int64_t version,
                      orrindale::api::RuleStatus status) {
    orrindale::api::Rule* rule = reply.add_rules();
    rule->mutable_rule_id()->set_name(name);
    rule->mutable_rule_id()->set_version(version);
    rule->set_status(status);
  }
  // A page of `count` objects named "<prefix><i>", then `next`.
  static fe::QueryObjectsResponse Page(const std::string& prefix, int count,
                                       const std::string& next) {
    fe::QueryObjectsResponse page;
    // Page("h", 2, "") holds "h0" and "h1" and ends the paging; a count of 0 gives a page without
    // objects.
    for (int i = 0; i < count; ++i) {
      page.add_objects()->set_sha256(prefix + std::to_string(i));
    }
    page.set_next_page_token(next);
    return page;
  }
  void ScriptRules(const fe::QueryYaraRulesResponse& reply) {
    fake_.Script(kRules, Reply::Ok(reply));
  }
  // The line of the table that begins with `cell` after the margin.
  static std::string Line(const std::string& table, const std::string& cell) {
    // The leading newline ties the cell to the start of a row, and the trailing blank keeps "r1"
    // from matching "r10". The very first line of the output can't be found this way, which is
    // fine because it holds the headings.
    size_t at = table.find("\n  " + cell + " ");
    if (at == std::string::npos) return "";
    size_t end = table.find('\n', at + 1);
    // Both ends leave out the newline. Should the last line lack one, `end` is npos and substr
    // simply runs to the end of the text.
    return table.substr(at + 1, end - at - 1);
  }
};

TEST_F(PlinthworkTest, GetMatchesPagesThroughObjects) {
  fe::QueryYaraRulesResponse rules;
  AddRule(rules, "r1", 3, orrindale::api::STATUS_ACTIVE);
  ScriptRules(rules);
  // Two full pages and a shorter last one add up to 1000 + 1000 + 500 = 2500 matches, the number
  // expected in the row.
  fake_.Script(kObjects, Reply::Ok(Page("a", 1000, "p2")));
  fake_.Script(kObjects, Reply::Ok(Page("b", 1000, "p3")));
  fake_.Script(kObjects, Reply::Ok(Page("c", 500, "")));
  RunResult r = Run("plinthwork getmatches");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string row = Line(r.out, "r1");
  // The blanks on both sides make the cell match whole, so a longer number that contains 2500
  // would not pass.
  EXPECT_NE(row.find(" 2500 "), std::string::npos) << row;
  EXPECT_NE(row.find(" Yes "), std::string::npos) << row;

  auto calls = fake_.Calls(kObjects);
  // This has to stop the test on a mismatch, since the loop below indexes the three tokens by call
  // number.
  ASSERT_EQ(calls.size(), 3u);
  const std::string tokens[] = {"", "p2", "p3"};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    auto req = calls[i].RequestAs<fe::QueryObjectsRequest>();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const fe::QueryFilter& filter = req.filter();
    ASSERT_EQ(filter.environment_id_size(), 1);
    EXPECT_EQ(filter.environment_id(0), "env1");
#pragma GCC diagnostic pop
    // The rule name sits in a raw string literal of the query language, r"r1", inside the
    // comparison.
    EXPECT_EQ(filter.query(), "rule.name == r\"r1\"");
    EXPECT_EQ(filter.page_limit(), 1000u);
    EXPECT_EQ(filter.page_token(), tokens[i]);
    EXPECT_EQ(req.query_source(), orrindale::api::INTERNAL);
    EXPECT_EQ(req.order_by(), fe::QueryObjectsRequest::CREATE_TIME);
    EXPECT_EQ(req.order_direction(), fe::ASC);
  }
}

TEST_F(PlinthworkTest, GetMatchesStopsOnRepeatedToken) {
  fe::QueryYaraRulesResponse rules;
  AddRule(rules, "r1", 1, orrindale::api::STATUS_ACTIVE);
  ScriptRules(rules);
  fake_.Script(kObjects, Reply::Ok(Page("a", 1, "t1")));
  // The second request sends "t1" and gets "t1" back. Following it again would ask for the same
  // page forever, so paging has to end here, after two calls.
  fake_.Script(kObjects, Reply::Ok(Page("b", 1, "t1")));
  RunResult r = Run("plinthwork getmatches");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fake_.Calls(kObjects).size(), 2u);
  // The page that repeats the token still counts: one object from each page makes 2.
  EXPECT_NE(Line(r.out, "r1").find(" 2 "), std::string::npos) << r.out;
}

TEST_F(PlinthworkTest, GetMatchesPagesThroughRules) {
  fe::QueryYaraRulesResponse first;
  AddRule(first, "r1", 1, orrindale::api::STATUS_ACTIVE);
  first.set_next_page_token("rp2");
  fe::QueryYaraRulesResponse second;
  AddRule(second, "r2", 2, orrindale::api::STATUS_ACTIVE);
  second.set_next_page_token("rp2");  // repeated: the last page
  ScriptRules(first);
  ScriptRules(second);
  // Objects are queried once for each rule, so two rules need two replies even though neither has
  // a match.
  fake_.Script(kObjects, Reply::Ok(Page("a", 0, "")));
  fake_.Script(kObjects, Reply::Ok(Page("b", 0, "")));
  RunResult r = Run("plinthwork getmatches");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each request holds the environment, in the deprecated list, and the
  // page token: no page limit, no query, nothing else.
  auto calls = fake_.Calls(kRules);
  ASSERT_EQ(calls.size(), 2u);
  const std::string tokens[] = {"", "rp2"};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    fe::QueryYaraRulesRequest want;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    want.mutable_filter()->add_environment_id("env1");
#pragma GCC diagnostic pop
    want.mutable_filter()->set_page_token(tokens[i]);
    // Comparing the serialized bytes also catches a field that was set but not expected, which
    // checks of single fields would miss.
    EXPECT_EQ(calls[i].request->SerializeAsString(), want.SerializeAsString())
        << calls[i].request->DebugString();
  }
  // Line returns "" when there is no such row, so these two checks show that the rules of both
  // pages reached the table.
  EXPECT_NE(Line(r.out, "r1"), "") << r.out;
  EXPECT_NE(Line(r.out, "r2"), "") << r.out;
}

TEST_F(PlinthworkTest, GetMatchesTable) {
  fe::QueryYaraRulesResponse rules;
  // The first "dup" decides the row's version 4 and "Yes"; the later one, version 9 and inactive,
  // adds only its objects.
  AddRule(rules, "dup", 4, orrindale::api::STATUS_ACTIVE);
  AddRule(rules, "idle", 2, orrindale::api::STATUS_INACTIVE);
  AddRule(rules, "dup", 9, orrindale::api::STATUS_INACTIVE);
  ScriptRules(rules);
  // The replies follow the order in which the rules are listed: dup, idle, dup. That gives dup 2 +
  // 2 = 4 matches and idle 0. Equal hashes from the two queries are not merged, so h0 and h1 each
  // appear twice.
  fake_.Script(kObjects, Reply::Ok(Page("h", 2, "")));
  fake_.Script(kObjects, Reply::Ok(Page("none", 0, "")));
  fake_.Script(kObjects, Reply::Ok(Page("h", 2, "")));
  RunResult r = Run("plinthwork getmatches");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two rules of one name share the first one's row and both queries'
  // objects; a rule without matches has a row of its own.
  EXPECT_EQ(r.out,
            "  RULE NAME   CURRENT VERSION   IS ACTIVE   NUM MATCHES   SHA256  "
            "\n"
            " ----------- ----------------- ----------- ------------- -------- "
            "\n"
            "  dup                       4   Yes                   4   h0      "
            "\n"
            "                                                          h1      "
            "\n"
            "                                                          h0      "
            "\n"
            "                                                          h1      "
            "\n"
            "  idle                      2   No                    0           "
            "\n");
}

TEST_F(PlinthworkTest, GetMatchesFailures) {
  // With both values unset, the error must name the environment, which shows that it is looked up
  // before the token.
  RunResult r = Run("plinthwork getmatches",
                    {.unset = {"KELTO_ENVIRONMENT_ID", "KELTO_AUTH_TOKEN"}});
  ExpectFailure(r, "environment_id required for command, but not set");
  EXPECT_TRUE(fake_.Calls().empty());

  fe::QueryYaraRulesResponse rules;
  AddRule(rules, "r1", 1, orrindale::api::STATUS_ACTIVE);
  ScriptRules(rules);
  // The first page succeeds and the second fails, so the command must fail as a whole instead of
  // reporting the one match it already has.
  fake_.Script(kObjects, Reply::Ok(Page("a", 1, "p2")));
  fake_.Script(kObjects, Reply::Error(grpc::StatusCode::INTERNAL, "boom"));
  r = Run("plinthwork getmatches");
  ExpectFailure(r, "rpc error: code = Internal desc = boom");

  // No rules: nothing printed.
  ScriptRules(fe::QueryYaraRulesResponse());
  r = Run("plinthwork getmatches");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PlinthworkTest, GetEnvsSortsByName) {
  orrindale::api::Environments reply;
  auto add = [&](const std::string& name, const std::string& id,
                 int64_t created) {
    orrindale::api::Environment* env = reply.add_environments();
    env->set_name(name);
    env->mutable_id()->set_id(id);
    // Zero leaves the creation time unset, which is not the same as sending a time of zero; the
    // table shows it as the epoch, 01 Jan 70.
    if (created != 0) env->mutable_create_time()->set_seconds(created);
  };
  // "prod" is added before "beta" so that the expected table can only come from sorting.
  add("prod", "e2", 1709647629);  // 2024-03-05 14:07:09 UTC
  add("beta", "e1", 0);
  // Index 1 is "beta", the second one added, so only its row has a default asset ID.
  reply.mutable_environments(1)->mutable_default_asset_id()->set_id("as1");
  fake_.Script(kGetEnvs, Reply::Ok(reply));
  RunResult r = Run("plinthwork getenvs", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  ENVIRONMENT NAME   ENVIRONMENT ID   DEFAULT ASSET ID   CREATE "
            "TIME            \n"
            " ------------------ ---------------- ------------------ "
            "----------------------- \n"
            "  beta               e1               as1                01 Jan "
            "70 00:00 +0000  \n"
            "  prod               e2                                  05 Mar "
            "24 14:07 +0000  \n");
  auto calls = fake_.Calls(kGetEnvs);
  ASSERT_EQ(calls.size(), 1u);
  // A request of zero bytes has no field set.
  EXPECT_EQ(calls[0].request->ByteSizeLong(), 0u);

  // An empty listing prints nothing at all, not even the headings.
  fake_.Script(kGetEnvs, Reply::Ok(orrindale::api::Environments()));
  r = Run("plinthwork getenvs");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PlinthworkTest, GetOrgs) {
  fe::ListOrganizationsResponse reply;
  orrindale::api::Organization* org = reply.add_organizations();
  org->mutable_identifier()->set_id("o1");
  org->set_name("Acme");
  org->set_type(orrindale::api::ORGANIZATION_TYPE_CUSTOMER);
  org->mutable_parent_id()->set_id("o0");
  org->add_domains()->set_domain("d1");
  org->add_domains()->set_domain("d2");
  org->set_has_child_organizations(true);
  org->set_new_user_type(orrindale::api::ADMIN);
  org->mutable_default_public_environment_id()->set_id("pub");
  org->mutable_default_private_environment_id()->set_id("priv");
  // This organization has just a name and a type, to show that unset fields don't break a row.
  orrindale::api::Organization* bare = reply.add_organizations();
  bare->set_name("Bare");
  // The value 42 has no name in the enumeration, and its cell falls back to the number.
  bare->set_type(static_cast<orrindale::api::OrganizationType>(42));
  fake_.Script(kListOrgs, Reply::Ok(reply));
  RunResult r = Run("plinthwork getorgs", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string acme = Line(r.out, "o1");
  // Each cell is searched with blanks around it, so that "o0" or "pub" can't match inside a longer
  // text.
  for (const std::string cell : {"Acme", "ORGANIZATION_TYPE_CUSTOMER", "o0",
                                 "d1,d2", "Yes", "ADMIN", "pub", "priv"}) {
    EXPECT_NE(acme.find(" " + cell + " "), std::string::npos) << cell << "\n"
                                                              << r.out;
  }
  // The ID cell of this row is blank, so Line can't pick it out by its first cell and the whole
  // output is searched instead. The unset new user type shows the name of its zero value.
  EXPECT_NE(r.out.find(" Bare "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 42 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" USER_TYPE_UNSPECIFIED "), std::string::npos) << r.out;
  auto calls = fake_.Calls(kListOrgs);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request->ByteSizeLong(), 0u);
}

TEST_F(PlinthworkTest, MkAsset) {
  pub::Asset created;
  created.set_label("box");
  created.set_name("assets/as-9");
  fake_.Script(kCreateAsset, Reply::Ok(created));
  RunResult r = Run("plinthwork mkasset box");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both values come from the reply, not from the argument: the label is printed first, then the
  // resource name as the ID.
  EXPECT_EQ(r.out, "Created asset: \"box\"\nAsset ID: \"assets/as-9\"\n");
  auto calls = fake_.Calls(kCreateAsset);
  ASSERT_EQ(calls.size(), 1u);
  // The full text form pins down that the request carries the label and the environment and
  // nothing more.
  EXPECT_EQ(calls[0].RequestAs<pub::CreateAssetRequest>().DebugString(),
            "asset {\n  label: \"box\"\n  environment_id {\n    id: "
            "\"env1\"\n  }\n}\n");

  fake_.Script(kCreateAsset,
               Reply::Error(grpc::StatusCode::ALREADY_EXISTS, "taken"));
  r = Run("plinthwork mkasset box");
  ExpectFailure(r,
                "client.CreateAsset(name:\"box\"  environment_id:\"env1\") "
                "error: rpc error: code = AlreadyExists desc = taken");

  // The shell-style quotes pass one empty argument, which satisfies the argument count and is then
  // refused by MkAsset.
  r = Run("plinthwork mkasset ''");
  ExpectFailure(r, "asset must be set");
  r = Run("plinthwork mkasset a b");
  ExpectFailure(r, "accepts 1 arg(s), received 2");
  r = Run("plinthwork mkasset box", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  ExpectFailure(r, "environment_id required for command, but not set");
  // Only the created and the "taken" runs reached the server; the three refused ones made no call.
  EXPECT_EQ(fake_.Calls(kCreateAsset).size(), 2u);
}

TEST_F(PlinthworkTest, MkEnv) {
  orrindale::api::Environment created;
  created.mutable_id()->set_id("e9");
  created.set_name("prod");
  fake_.Script(kCreateEnv, Reply::Ok(created));
  RunResult r =
      Run("plinthwork mkenv prod", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created environment: id:{id:\"e9\"} name:\"prod\"\n");
  auto calls = fake_.Calls(kCreateEnv);
  ASSERT_EQ(calls.size(), 1u);
  // Comparing exact bytes makes any extra field fail the test. The length 8 covers the four
  // escaped bytes and the four letters of "prod".
  EXPECT_EQ(calls[0]
                .RequestAs<orrindale::api::CreateEnvironmentRequest>()
                .SerializeAsString(),
            std::string("\x0a\x06\x1a\x04"
                        "prod",
                        8));

  fake_.Script(kCreateEnv,
               Reply::Error(grpc::StatusCode::ALREADY_EXISTS, "exists"));
  r = Run("plinthwork mkenv prod");
  // The message nests three layers: the command's prefix, MkEnv's with the request in text form,
  // and the error of the call.
  ExpectFailure(r,
                "failed to make environment: "
                "client.CreateEnvironment(environment:{name:\"prod\"}) error: "
                "rpc error: code = AlreadyExists desc = exists");

  // No "client.CreateEnvironment" part appears here, because MkEnv returns before it builds a
  // request.
  r = Run("plinthwork mkenv ''");
  ExpectFailure(r, "failed to make environment: environment must be set");
  r = Run("plinthwork mkenv prod", {.unset = {"KELTO_AUTH_TOKEN"}});
  ExpectFailure(r,
                "settings.AuthContext(ctx): auth_token required for command, "
                "but not set - Run \"kelto auth login\" to fix");
  r = Run("plinthwork mkenv");
  ExpectFailure(r, "accepts 1 arg(s), received 0");
  // The count stays at the two scripted calls, so the runs with an empty name, no token or no
  // argument sent nothing.
  EXPECT_EQ(fake_.Calls(kCreateEnv).size(), 2u);
}

// The created environment comes from the server: its text form shows
// controls, bidirectional ones included, by number, never raw.
TEST_F(PlinthworkTest, MkEnvShowsServerTextEscaped) {
  for (const testutil::ShownServerText& c : testutil::kShownServerTexts) {
    SCOPED_TRACE(c.name);
    orrindale::api::Environment created;
    created.set_name(c.sent);
    // Each case runs the command once and so needs a reply of its own.
    fake_.Script(kCreateEnv, Reply::Ok(created));
    RunResult r = Run("plinthwork mkenv prod");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the name is set in the reply, so the text form has no id part, unlike the one in the
    // MkEnv test.
    EXPECT_EQ(r.out,
              "Created environment: name:\"" + std::string(c.shown) + "\"\n");
  }
}

TEST_F(PlinthworkTest, GroupAloneShowsUsage) {
  RunResult r = Run("plinthwork");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The usage goes to the error stream although the exit code is 0. The text searched for is the
  // start of the line that lists getmatches with its summary.
  EXPECT_NE(r.err.find("  getmatches  Prints a table of each rule"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kelto::cli::plinthwork
