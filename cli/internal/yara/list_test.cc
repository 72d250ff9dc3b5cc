/*
 * Runs `yara list` against a fake server whose replies are scripted beforehand and used up in
 * order, one for each page request. The tests compare the whole output, so a stray row, heading or
 * line end fails them. The recorded requests show in addition how the paging went.
 */
#include "cli/internal/yara/list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/internal/output/table.h"
#include "cli/internal/yara/yara_test_env.h"

namespace kelto::cli::yara {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::RecordedCall;
using fakes::Reply;

using ListTest = YaraCommandTest;

// Pages are followed until the token repeats; no page limit is sent.
TEST_F(ListTest, TableOverPages) {
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("alpha", 3)}, "t1")));
  fake_.Script(
      QueryPath(),
      Reply::Ok(Page({MakeRule("beta", 12, "", /*active=*/false)}, "t2")));
  // This reply repeats "t2", the token it was requested with, and that ends the paging although
  // the token is not empty.
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("gamma", 1)}, "t2")));

  testutil::RunResult r = Run("yara list");

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  output::Rows want;
  want.fields = {{"RuleName", "Rule Name"},
                 {"Version", "Current Version"},
                 {"IsActive", "Is Active"}};
  want.rows = {{std::string("alpha"), int64_t{3}, true},
               {std::string("beta"), int64_t{12}, false},
               {std::string("gamma"), int64_t{1}, true}};
  std::ostringstream table;
  // The expected table comes from the same printer as the command's, so the comparison covers the
  // rows and their order but not the layout; the search for "RULE NAME" checks separately that a
  // heading is printed in capitals.
  output::PrintTable(table, want);
  EXPECT_EQ(r.out, table.str());
  EXPECT_NE(r.out.find("RULE NAME"), std::string::npos) << r.out;

  std::vector<RecordedCall> calls = fake_.Calls(QueryPath());
  ASSERT_EQ(calls.size(), 3u);
  // The first request has no token and each later one sends the token of the reply before it. A
  // fourth call would mean that the repeated "t2" was followed.
  const char* tokens[] = {"", "t1", "t2"};
  for (size_t i = 0; i < calls.size(); ++i) {
    fe::QueryFilter filter =
        calls[i].RequestAs<fe::QueryYaraRulesRequest>().filter();
    EXPECT_EQ(filter.page_token(), tokens[i]);
    EXPECT_EQ(filter.page_limit(), 0u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_EQ(filter.environment_id_size(), 1);
    EXPECT_EQ(filter.environment_id(0), "env1");
#pragma GCC diagnostic pop
  }
}

TEST_F(ListTest, Outputs) {
  struct Case {
    std::string name;
    std::string command_line;
    std::vector<::orrindale::api::Rule> rules;
    std::string want_out;
  };
  const Case cases[] = {
      {"json keeps field names and escapes",
       "yara list --json",
       {MakeRule("<a&b>", 3), MakeRule("c\xe2\x80\xa8", -1, "", false)},
       "[{\"RuleName\":\"\\u003ca\\u0026b\\u003e\",\"Version\":3,"
       "\"IsActive\":true},"
       "{\"RuleName\":\"c\\u2028\",\"Version\":-1,\"IsActive\":false}]"},
      {"empty json", "yara list --json", {}, "[]"},
      {"empty table", "yara list", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(QueryPath(), Reply::Ok(Page(c.rules, "")));
    testutil::RunResult r = Run(c.command_line);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want_out);
  }
}

// A failing page fails the command and nothing is listed.
TEST_F(ListTest, FailingPage) {
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("alpha", 3)}, "t1")));
  // "alpha" has already been received when this page fails, so the exact match on the output below
  // shows that its row is dropped.
  fake_.Script(QueryPath(), Reply::Error(grpc::StatusCode::INTERNAL, "boom"));

  testutil::RunResult r = Run("yara list");

  const std::string error = "rpc error: code = Internal desc = boom";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, ShellErrorLine(error));
  // A match at position 0 tests only how the error output begins; more text may follow.
  EXPECT_EQ(r.err.rfind("Error: " + error + "\n", 0), 0u) << r.err;
}

// A compressed reply is refused before it is inflated: the listing lifts
// the receive limit, and a few compressed kilobytes could otherwise unpack
// into gigabytes.
TEST_F(ListTest, CompressedReplyIsRefused) {
  ::orrindale::api::Rule big = MakeRule("zeros", 1, std::string(8 << 20, '0'));
  // The definition is 8 << 20 = 8388608 equal characters, which gzip shrinks to a few kilobytes.
  // The expected error names the algorithm, not a size.
  fake_.Script(QueryPath(), Reply::Ok(Page({big}, "")).Compressed());

  testutil::RunResult r = Run("yara list");

  const std::string error =
      "rpc error: code = Unimplemented desc = Compression algorithm 'gzip' is "
      "disabled.";
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, ShellErrorLine(error));
}

}  // namespace
}  // namespace kelto::cli::yara
