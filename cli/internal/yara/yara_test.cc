#include "cli/internal/yara/yara.h"

#include <gtest/gtest.h>

#include "cli/internal/yara/yara_test_env.h"

namespace kelto::cli::yara {
namespace {

using GroupTest = YaraCommandTest;

TEST_F(GroupTest, BareGroupPrintsUsage) {
  testutil::RunResult r = Run("yara");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("Usage:\n  kelto yara [flags]\n  kelto yara [command]\n\n"
                  "Available Commands:\n"
                  "  delete      Deletes a yara rule from an environment\n"
                  "  download    Download yara rules\n"
                  "  list        Prints a table of each rule in the HEAD "
                  "state\n"
                  "  upload      Upload yara rules to plinthwork\n",
                  0),
      0u)
      << r.err;
}

// The download default is read at every start; a working directory that is
// gone is reported and "." used instead.
TEST_F(GroupTest, RemovedWorkingDirectory) {
  testutil::RunOptions options;
  options.home = home_.path();
  options.args = {"-c",
                  "mkdir gone && cd gone && rmdir ../gone && "
                  "exec \"$KELTO\" yara download --help"};
  options.env = {{"KELTO", testutil::KeltoBinary()}};
  testutil::RunResult r = testutil::RunBinary("/bin/sh", options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Failed to get working directory (pwd): getwd: no "
                       "such file or directory\nUsing \".\" as "
                       "target_directory default instead.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("directory where the files should be downloaded to. "
                       "(default \".\")\n"),
            std::string::npos)
      << r.out;
}

// Every listing ends once the server hands back a token that the listing
// already sent, also when the tokens go round in a cycle.
TEST_F(GroupTest, ListingsStopOnCycledTokens) {
  const std::string command_lines[] = {
      "yara list",
      "yara download -f",
      "yara upload --replace_existing_rules",
  };
  for (const std::string& command_line : command_lines) {
    SCOPED_TRACE(command_line);
    fake_.ClearScript();
    int calls = 0;
    // "" -> A -> B -> A ...; a client that goes on is stopped after a few
    // pages so that the test fails rather than hangs.
    fake_.Handle(QueryPath(), [&calls](const fakes::RecordedCall& call) {
      if (++calls > 10) {
        return fakes::Reply::Error(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "too many pages");
      }
      const std::string token =
          call.RequestAs<::orrindale::plinthwork::frontend::api::
                             QueryYaraRulesRequest>()
              .filter()
              .page_token();
      const std::string name = token.empty() ? "first" : "after_" + token;
      return fakes::Reply::Ok(Page({MakeRule(name, 1, "rule " + name + " {}")},
                                   token == "A" ? "B" : "A"));
    });
    testutil::RunResult r = Run(command_line);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(calls, 3);
  }
}

}  // namespace
}  // namespace kelto::cli::yara
