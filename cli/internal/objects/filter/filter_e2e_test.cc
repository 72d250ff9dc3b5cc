// `kelto objects filter` end to end: the real binary against the fake
// intake server, on a port of its own, with the frontend address pointing
// at a fake that must see no call.
#include "api/intake.pb.h"
#include "cli/internal/objects/e2e_env.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/fakes/fake_intake.h"

namespace kelto::objects::filter {
namespace {

namespace core = ::orrindale::api;
using fakes::FakeIntake;
using fakes::Reply;
using testutil::RunResult;

// Runs the binary against fakes that belong to the fixture. GoogleTest builds a new fixture for
// each test, so stored filters and recorded calls do not carry over between tests, but they do
// last across several Run calls within one.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    intake_.StoreFilters();
  }
  // An `env` passed by the caller replaces the whole default map, so `{}` runs the command without
  // an environment id.
  RunResult Run(const std::string& args,
                std::map<std::string, std::string> env = {
                    {"KELTO_ENVIRONMENT_ID", "env-1"}}) {
    // Assignment overrides any address in the caller's map, whereas RunKelto adds its own
    // variables with emplace, which keeps an entry that is already there.
    env["KELTO_GRPC_INTAKE_SERVER_ADDRESS"] = intake_.address();
    env["KELTO_PLINTHWORK_FRONTEND_ADDRESS"] = frontend_.address();
    return e2e::RunKelto(home_.path(), "objects filter " + args,
                         std::move(env));
  }

  testutil::TempDir home_;
  FakeIntake intake_;
  fakes::FakeFrontend frontend_;
};

TEST_F(FilterTest, ListWithoutFiltersSaysSo) {
  // The store is not empty, so the message below shows that the list is limited to env-1.
  intake_.AddFilter("other-env", "elsewhere", "size > 1");
  RunResult r = Run("list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Found no intake filters for environment env-1\n");
  auto calls = intake_.Calls(FakeIntake::Path("ListFilters"));
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].RequestAs<core::ListFiltersRequest>();
  EXPECT_EQ(req.env_id().id(), "env-1");
  EXPECT_FALSE(req.allow_all_environments());
  // The token that RunKelto puts in the environment is expected as the whole metadata value, with
  // no scheme in front.
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"token-1"});
}

TEST_F(FilterTest, ListPrintsTheTable) {
  intake_.AddFilter("env-1", "first", "expression one");
  intake_.AddFilter("env-1", "second", "expression two");
  intake_.AddFilter("env-1", "third", "expression three");
  RunResult r = Run("list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Columns are as wide as their widest cell plus a space on each side: "expression three" has 16
  // characters, hence 18 dashes.
  EXPECT_EQ(r.out,
            "  NAME     EXPRESSION        \n"
            " -------- ------------------ \n"
            "  first    expression one    \n"
            "  second   expression two    \n"
            "  third    expression three  \n");

  // This expression is 76 bytes long, enough to make the table wrap it.
  intake_.AddFilter(
      "env-1", "fourth",
      "a long expression of many short words that is longer than sixty "
      "bytes in all");
  r = Run("list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The text breaks at a space after "longer", 52 characters in, and the column narrows to that
  // line, giving 54 dashes. The continuation line leaves the name cell blank, and the first
  // heading now carries "(4)".
  EXPECT_EQ(
      r.out,
      "  NAME (4)    EXPRESSION                                            \n"
      " ----------- ------------------------------------------------------ \n"
      "  first       expression one                                        \n"
      "  second      expression two                                        \n"
      "  third       expression three                                      \n"
      "  fourth      a long expression of many short words that is longer  \n"
      "              than sixty bytes in all                               \n");
}

TEST_F(FilterTest, CreateThenDelete) {
  // The single quotes keep the expression together as one argument, which the exact count of two
  // requires; its inner double quotes must reach the server unchanged.
  RunResult r = Run("create big 'size > 10 and name != \"x y\"'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  auto stored = intake_.Filters("env-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name(), "big");
  EXPECT_EQ(stored[0].filter(), "size > 10 and name != \"x y\"");

  // A second process deletes what the first one created, since only the fake holds the filter
  // between the two runs.
  r = Run("delete big");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_TRUE(intake_.Filters("env-1").empty());
  auto calls = intake_.Calls(FakeIntake::Path("DeleteFilter"));
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].RequestAs<core::DeleteFilterRequest>();
  EXPECT_EQ(req.env_id().id(), "env-1");
  EXPECT_EQ(req.name(), "big");
}

TEST_F(FilterTest, FailuresEndTheCommandWithTheirError) {
  struct Case {
    std::string name;
    std::string args;
    std::map<std::string, std::string> env;
    // Compared with the whole of standard output, so any extra line there fails the case.
    std::string want_out;
  } cases[] = {
      {"no environment",
       "list",
       {},
       e2e::ShellFailure("environment_id required for command, but not set")},
      {"create with one argument",
       "create only",
       {{"KELTO_ENVIRONMENT_ID", "env-1"}},
       e2e::ShellFailure("accepts 2 arg(s), received 1")},
      {"create with three arguments",
       "create a b c",
       {{"KELTO_ENVIRONMENT_ID", "env-1"}},
       e2e::ShellFailure("accepts 2 arg(s), received 3")},
      {"list with an argument",
       "list x",
       {{"KELTO_ENVIRONMENT_ID", "env-1"}},
       e2e::ShellFailure("accepts 0 arg(s), received 1")},
      {"delete of an unknown filter",
       "delete nope",
       {{"KELTO_ENVIRONMENT_ID", "env-1"}},
       e2e::ShellFailure("rpc error: code = NotFound desc = no filter named "
                         "\"nope\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.want_out);
  }
  // Only the delete reached the server.
  ASSERT_EQ(intake_.Calls().size(), 1u);
  // The missing environment stops in PrepareIntakeClient and the three wrong argument counts stop
  // before the run function, so five cases leave one recorded call. A new case that reaches the
  // server must raise the count checked above.
  EXPECT_EQ(intake_.Calls()[0].method, FakeIntake::Path("DeleteFilter"));
}

}  // namespace
}  // namespace kelto::objects::filter
