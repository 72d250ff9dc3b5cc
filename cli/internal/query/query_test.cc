// `kelto query` end to end against the fake frontend.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plinthwork/frontend/api/query.pb.h"
#include "testing/fakes/frontend_command_test.h"

namespace kelto::cli::query {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::RecordedCall;
using fakes::Reply;
using testutil::RunResult;

// The full path under which the fake records a call: "QueryAssets" is looked up as
// "Query/QueryAssets", completed by FakeFrontend::Path.
std::string Method(const std::string& method) {
  return FakeFrontend::Path("Query/" + method);
}

// Adds nothing to the base fixture, which supplies `fake_`, `Run` and `ExpectFailure`; it gives
// these tests a suite name of their own.
class QueryTest : public fakes::FrontendCommandTest {};

// The filter every leaf sends: the environment in the deprecated list only.
void ExpectFilter(const fe::QueryFilter& filter, const std::string& query) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(filter.environment_id_size(), 1);
  // The size check above does not stop the test, so this guard keeps a wrong size from indexing
  // past the end.
  if (filter.environment_id_size() == 1) {
    EXPECT_EQ(filter.environment_id(0), "env1");
  }
#pragma GCC diagnostic pop
  EXPECT_EQ(filter.environment_ids_size(), 0);
  EXPECT_EQ(filter.query(), query);
  // No paging is requested: both fields keep their default values.
  EXPECT_EQ(filter.page_token(), "");
  EXPECT_EQ(filter.page_limit(), 0u);
}

TEST_F(QueryTest, EachLeafSendsOneRequest) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // `check` receives the recorded call and the query text that the run was given, empty when there
  // was none.
  struct Case {
    std::string leaf;
    std::string method;
    std::function<void(const RecordedCall&, const std::string&)> check;
  };
  const Case cases[] = {
      {"assets", "QueryAssets",
       [](const RecordedCall& call, const std::string& q) {
         auto req = call.RequestAs<fe::QueryAssetsRequest>();
         ExpectFilter(req.filter(), q);
         EXPECT_EQ(req.order_direction(), fe::DEC);
         // The leaf never sets order_by, so this holds because CREATE_TIME is what an unset field
         // reads as.
         EXPECT_EQ(req.order_by(), fe::QueryAssetsRequest::CREATE_TIME);
         EXPECT_FALSE(req.has_asset_filter());
       }},
      {"files", "QueryObjects",
       [](const RecordedCall& call, const std::string& q) {
         auto req = call.RequestAs<fe::QueryObjectsRequest>();
         ExpectFilter(req.filter(), q);
         EXPECT_EQ(req.order_by(), fe::QueryObjectsRequest::RAW_SIZE);
         EXPECT_EQ(req.order_direction(), fe::DEC);
         EXPECT_EQ(req.query_source(), orrindale::api::INTERNAL);
         // With the four expected fields cleared, any other field that was set would still take up
         // bytes. A size of 0 therefore shows that the request carries nothing else.
         fe::QueryObjectsRequest rest = req;
         rest.clear_filter();
         rest.clear_order_by();
         rest.clear_order_direction();
         rest.clear_query_source();
         EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.DebugString();
       }},
      {"rules", "QueryYaraRules",
       [](const RecordedCall& call, const std::string& q) {
         ExpectFilter(call.RequestAs<fe::QueryYaraRulesRequest>().filter(), q);
       }},
      {"ips", "QueryIPAddresses",
       [](const RecordedCall& call, const std::string& q) {
         ExpectFilter(call.RequestAs<fe::QueryIPAddressesRequest>().filter(),
                      q);
       }},
      {"hostnames", "QueryHostnames",
       [](const RecordedCall& call, const std::string& q) {
         ExpectFilter(call.RequestAs<fe::QueryHostnamesRequest>().filter(), q);
       }},
  };
#pragma GCC diagnostic pop
  // A reply with a next page is printed alone: no second call.
  fe::QueryAssetsResponse assets;
  // The leaves never read this token. Had one followed it, the count of calls at the end would
  // exceed two per leaf.
  assets.set_next_page_token("more");
  fe::QueryObjectsResponse objects;
  objects.set_next_page_token("more");
  fe::QueryYaraRulesResponse rules;
  fe::QueryIPAddressesResponse ips;
  fe::QueryHostnamesResponse hosts;
  // Matched to `cases` by index, so both lists must keep the same order.
  const google::protobuf::Message* replies[] = {&assets, &objects, &rules, &ips,
                                                &hosts};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.leaf);
    // An empty text means that no argument is passed at all. The runs for the first leaf are
    // "query assets" and "query assets 'x == 1'", where the quotes keep the text one argument.
    for (const std::string& arg : {std::string(""), std::string("x == 1")}) {
      fake_.Script(Method(c.method), Reply::Ok(*replies[i]));
      RunResult r =
          Run("query " + c.leaf + (arg.empty() ? "" : " '" + arg + "'"));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // The scripted replies hold no rows, and a table without rows prints nothing.
      EXPECT_EQ(r.out, "");
      auto calls = fake_.Calls(Method(c.method));
      // Must be fatal: back() on an empty list is undefined.
      ASSERT_FALSE(calls.empty());
      c.check(calls.back(), arg);
      EXPECT_EQ(calls.back().MetadataValues("authorization"),
                std::vector<std::string>{"token-1"});
    }
    // One call for each of the two query texts.
    EXPECT_EQ(fake_.Calls(Method(c.method)).size(), 2u);
  }
  // Five leaves with two runs each make 10, so no call went to another method either.
  EXPECT_EQ(fake_.Calls().size(), 10u);
}

TEST_F(QueryTest, ChecksComeInOrder) {
  // The argument count is checked before the leaf runs, so neither settings nor frontend matter
  // here.
  RunResult r = Run("query files a b");
  ExpectFailure(r, "accepts between 0 and 1 arg(s), received 2");

  // Both values are missing, yet only the token is reported, because the leaf asks for the
  // credentials before it prepares the filter.
  r = Run("query assets",
          {.unset = {"KELTO_AUTH_TOKEN", "KELTO_ENVIRONMENT_ID"}});
  ExpectFailure(r,
                "auth_token required for command, but not set - Run \"kelto "
                "auth login\" to fix");

  // With the token present the run gets one step further, to the environment check in
  // PrepareQueryFilter.
  r = Run("query rules", {.unset = {"KELTO_ENVIRONMENT_ID"}});
  ExpectFailure(r, "environment_id required for command, but not set");
  // Covers the three runs above and has to stand before the next one, which does reach the
  // frontend.
  EXPECT_TRUE(fake_.Calls().empty());

  fake_.Script(Method("QueryIPAddresses"),
               Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  // A failed call ends the run before PrintRows, so the flag makes no difference to the error
  // text.
  r = Run("query ips --json");
  ExpectFailure(r, "rpc error: code = Unavailable desc = down");
}

TEST_F(QueryTest, JSONOutput) {
  // `fill` adds the rows to a reply of the type that belongs to `method`, and `want` is the exact
  // output, without a line end.
  struct Case {
    std::string name;
    std::string leaf;
    std::string method;
    std::function<void(google::protobuf::Message*)> fill;
    std::string want;
  };
  // Returns a filler for one asset. With `with_time` false the timestamp is never touched and
  // stays absent, which differs from a present one of 0 seconds.
  auto asset_reply = [](int64_t seconds, int32_t nanos, bool with_time) {
    return [=](google::protobuf::Message* m) {
      auto* a = static_cast<fe::QueryAssetsResponse*>(m)->add_assets();
      a->mutable_identifier()->set_id("as1");
      a->set_name("box");
      if (with_time) {
        a->mutable_create_time()->set_seconds(seconds);
        a->mutable_create_time()->set_nanos(nanos);
      }
    };
  };
  // In the second case 1709647629 seconds is 2024-03-05 14:07:09 UTC, and 500000000 nanoseconds
  // print as ".5" without trailing zeros.
  const Case cases[] = {
      {"absent time is the epoch", "assets", "QueryAssets",
       asset_reply(0, 0, false),
       R"([{"ID":"as1","Name":"box","CreateTime":"1970-01-01T00:00:00Z"}])"},
      {"fraction trimmed", "assets", "QueryAssets",
       asset_reply(1709647629, 500000000, true),
       R"([{"ID":"as1","Name":"box","CreateTime":"2024-03-05T14:07:09.5Z"}])"},
      {"escapes", "hostnames", "QueryHostnames",
       [](google::protobuf::Message* m) {
         static_cast<fe::QueryHostnamesResponse*>(m)
             ->add_hostnames()
             ->set_hostname("a&b<c>\xe2\x80\xa8");
       },
       R"([{"Hostname":"a\u0026b\u003cc\u003e\u2028"}])"},
      {"files", "files", "QueryObjects",
       [](google::protobuf::Message* m) {
         auto* o = static_cast<fe::QueryObjectsResponse*>(m)->add_objects();
         o->set_sha256("s256");
         o->set_md5("m5");
         o->set_sha1("s1");
         o->set_size(42);
       },
       R"([{"Sha256":"s256","Md5":"m5","Sha1":"s1","Size":42}])"},
      {"unnamed rule status", "rules", "QueryYaraRules",
       [](google::protobuf::Message* m) {
         auto* rule = static_cast<fe::QueryYaraRulesResponse*>(m)->add_rules();
         rule->mutable_rule_id()->set_name("r1");
         rule->mutable_rule_id()->set_version(3);
         // The value 9 has no name in the enum, so its number is printed, as a string, because the
         // column holds text.
         rule->set_status(static_cast<orrindale::api::RuleStatus>(9));
       },
       R"([{"Name":"r1","Status":"9","UpdateTime":"1970-01-01T00:00:00Z","Version":3}])"},
      {"named rule status", "rules", "QueryYaraRules",
       [](google::protobuf::Message* m) {
         auto* rule = static_cast<fe::QueryYaraRulesResponse*>(m)->add_rules();
         rule->mutable_rule_id()->set_name("r1");
         // The version is left unset here and comes out as 0 rather than being dropped.
         rule->set_status(orrindale::api::STATUS_ACTIVE);
       },
       R"([{"Name":"r1","Status":"STATUS_ACTIVE","UpdateTime":"1970-01-01T00:00:00Z","Version":0}])"},
      {"empty", "ips", "QueryIPAddresses", [](google::protobuf::Message*) {},
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> reply;
    // The concrete type must fit the method, because `fill` casts without a check. A case with a
    // method not listed here would leave `reply` null and crash in `fill`.
    if (c.method == "QueryAssets") reply.reset(new fe::QueryAssetsResponse);
    if (c.method == "QueryObjects") reply.reset(new fe::QueryObjectsResponse);
    if (c.method == "QueryYaraRules") {
      reply.reset(new fe::QueryYaraRulesResponse);
    }
    if (c.method == "QueryIPAddresses") {
      reply.reset(new fe::QueryIPAddressesResponse);
    }
    if (c.method == "QueryHostnames") {
      reply.reset(new fe::QueryHostnamesResponse);
    }
    c.fill(reply.get());
    fake_.Script(Method(c.method), Reply::Ok(*reply));
    RunResult r = Run("query " + c.leaf + " --json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compares the complete output, so even a trailing newline would fail.
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(QueryTest, YearOutOfRangePrintsNothing) {
  fe::QueryAssetsResponse reply;
  auto* a = reply.add_assets();
  a->set_name("far");
  // One second past 9999-12-31T23:59:59Z, which is 253402300799, and so the first value that JSON
  // times cannot express.
  a->mutable_create_time()->set_seconds(253402300800);  // year 10000
  fake_.Script(Method("QueryAssets"), Reply::Ok(reply));
  RunResult r = Run("query assets --json");
  // RowsToJSON fails before PrintRows has written any part of the row, including the name that is
  // valid.
  ExpectFailure(r, "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST_F(QueryTest, Tables) {
  fe::QueryAssetsResponse assets;
  auto* a = assets.add_assets();
  a->mutable_identifier()->set_id("as1");
  // No creation time is set, so the table must show the epoch, in its own format rather than the
  // JSON one.
  a->set_name("box");
  fake_.Script(Method("QueryAssets"), Reply::Ok(assets));
  RunResult r = Run("query assets");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The heading "Creation Time" appears in capitals in the table.
  EXPECT_NE(r.out.find("CREATION TIME"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1970-01-01 00:00:00 +0000 UTC"), std::string::npos)
      << r.out;

  fe::QueryHostnamesResponse hosts;
  hosts.add_hostnames()->set_hostname("a&b.example");
  fake_.Script(Method("QueryHostnames"), Reply::Ok(hosts));
  r = Run("query hostnames");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Unlike JSON, the table shows the ampersand as it is.
  EXPECT_NE(r.out.find("a&b.example"), std::string::npos) << r.out;

  // An empty list prints no table at all.
  fake_.Script(Method("QueryHostnames"),
               Reply::Ok(fe::QueryHostnamesResponse()));
  r = Run("query hostnames");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(QueryTest, GroupAloneShowsUsage) {
  RunResult r = Run("query");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The usage goes to standard error, which is why `err` is searched although the run succeeds.
  EXPECT_NE(r.err.find("  assets      Queries assets within an environment."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace kelto::cli::query
