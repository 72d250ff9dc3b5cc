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

}  // namespace
}  // namespace kelto::cli::yara
