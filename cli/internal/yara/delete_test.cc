/*
 * Runs `yara delete` against the fake frontend and compares both sides of the command: the exit
 * status and streams that the user sees, and the one DeleteRule request that the fake recorded.
 * Each test scripts the reply before running the command, since the fake answers from that script.
 */
#include "cli/internal/yara/delete.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "cli/internal/yara/yara_test_env.h"
#include "plinthwork/frontend/api/rules.pb.h"

namespace kelto::cli::yara {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::Reply;

using DeleteTest = YaraCommandTest;

// The version printed and the version sent must both be the 7 given on the command line.
TEST_F(DeleteTest, DeletesOneVersion) {
  fake_.Script(DeletePath(), Reply::Ok(google::protobuf::Empty()));

  testutil::RunResult r =
      Run("yara delete --rule_name my_rule --rule_version 7");

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Successfully deleted rule \"my_rule\" from environment env1 at "
            "version #7\n");
  EXPECT_EQ(r.err, "");
  auto calls = fake_.Calls(DeletePath());
  ASSERT_EQ(calls.size(), 1u);
  fe::DeleteRuleRequest req = calls[0].RequestAs<fe::DeleteRuleRequest>();
  EXPECT_EQ(req.rule_name(), "my_rule");
  EXPECT_EQ(req.delete_version(), 7);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(req.environment_id(), "env1");
#pragma GCC diagnostic pop
  // The environment travels in the deprecated text field alone; env_id must stay unset.
  EXPECT_FALSE(req.has_env_id());
}

// A refusal is printed as "Error: %v" alone (no usage, nothing on standard
// output) and the exit status says it failed; an empty name and version 0
// are sent as they are.
TEST_F(DeleteTest, FailureExitsWithStatusOne) {
  fake_.Script(DeletePath(),
               Reply::Error(grpc::StatusCode::NOT_FOUND, "no such rule"));

  // Neither flag is given, yet the call is made: the refusal comes from the scripted NOT_FOUND,
  // not from a local check.
  testutil::RunResult r = Run("yara delete");

  const std::string error = "rpc error: code = NotFound desc = no such rule";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + error + "\n");
  EXPECT_EQ(r.out, "");
  auto calls = fake_.Calls(DeletePath());
  ASSERT_EQ(calls.size(), 1u);
  fe::DeleteRuleRequest req = calls[0].RequestAs<fe::DeleteRuleRequest>();
  EXPECT_EQ(req.rule_name(), "");
  EXPECT_EQ(req.delete_version(), 0);
}

}  // namespace
}  // namespace kelto::cli::yara
