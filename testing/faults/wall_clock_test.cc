// A wall clock stepped while a call is under way (an operator or a time
// daemon setting it) moves no limit of the call: the call's own waits are
// taken on the steady clock. kelto runs with a preloaded library that
// steps its wall clock ten minutes forward once the fake has the call,
// which answers a second later; every call goes through, and a write that
// the server made is reported made.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/tag.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "plinthwork/frontend/api/tags.pb.h"
#include "testing/fakes/frontend_command_test.h"

namespace kelto::faults {
namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;

class WallClockTest : public fakes::FrontendCommandTest {};

TEST_F(WallClockTest, AWallClockSteppedDuringACallMovesNoLimit) {
  const std::string step_file = Path("step").string();
  // The wall clock steps as the server has the call; the answer comes a
  // second later, several looks of the waiting thread after the step.
  auto step_now = [step_file] { std::ofstream(step_file) << "now"; };
  constexpr std::chrono::milliseconds kAnswerAfter(1000);
  fake_.Handle(FakeFrontend::Path("Query/QueryYaraRules"),
               [&](const fakes::RecordedCall&) {
                 step_now();
                 fe::QueryYaraRulesResponse page;
                 page.add_rules()->mutable_rule_id()->set_name("r1");
                 return Reply::Ok(page).WithDelay(kAnswerAfter);
               });
  fake_.Handle(FakeFrontend::Path("Tags/CreateTag"),
               [&](const fakes::RecordedCall& call) {
                 step_now();
                 return Reply::Ok(call.RequestAs<fe::CreateTagRequest>().tag())
                     .WithDelay(kAnswerAfter);
               });
  const struct {
    std::string command;
    std::string done;
  } rows[] = {
      {"yara list", " r1 "},
      {"tags create --key k --value v --asset.id a1",
       "Successfully created tag"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    std::filesystem::remove(step_file);
    Options options;
    options.env = {{"LD_PRELOAD", KELTO_WALL_CLOCK_SHIM},
                   {"KELTO_TEST_CLOCK_STEP_FILE", step_file},
                   {"KELTO_TEST_CLOCK_STEP_SECONDS", "600"}};
    testutil::RunResult r = Run(row.command, options);
    EXPECT_TRUE(std::filesystem::exists(step_file));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(row.done), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace kelto::faults
