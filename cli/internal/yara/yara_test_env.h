// The fixture of the yara commands' end-to-end tests: the real kelto binary
// with its own HOME (also its working directory), pointed at a fake
// frontend on 127.0.0.1 over plaintext, with a token and environment "env1".
#ifndef KELTO_CLI_INTERNAL_YARA_YARA_TEST_ENV_H_
#define KELTO_CLI_INTERNAL_YARA_YARA_TEST_ENV_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/run_binary.h"

namespace kelto::cli::yara {

class YaraCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
  }

  // Runs `kelto <command_line>` in HOME; `env` adds or replaces variables.
  testutil::RunResult Run(
      const std::string& command_line,
      std::map<std::string, std::string> env = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    testutil::RunOptions options;
    options.timeout = timeout;
    options.args = testutil::SplitArgs(command_line);
    options.home = home_.path();
    options.env = {
        {"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
        {"KELTO_PLAINTEXT", "true"},
        {"KELTO_AUTH_TOKEN", "token-1"},
        {"KELTO_ENVIRONMENT_ID", "env1"},
        {"KELTO_PARALLEL", "1"},
    };
    for (auto& [k, v] : env) options.env[k] = std::move(v);
    testutil::RunResult r =
        testutil::RunBinary(testutil::KeltoBinary(), options);
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Writes `text` to `rel` below HOME, creating directories.
  std::string Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path Path(const std::string& rel) const {
    return std::filesystem::path(home_.path()) / rel;
  }

  static std::string QueryPath() {
    return fakes::FakeFrontend::Path("Query/QueryYaraRules");
  }
  static std::string CreatePath() {
    return fakes::FakeFrontend::Path("Rules/CreateRule");
  }
  static std::string DeletePath() {
    return fakes::FakeFrontend::Path("Rules/DeleteRule");
  }

  fakes::FakeFrontend fake_;
  testutil::TempDir home_;
};

inline ::orrindale::api::Rule MakeRule(const std::string& name, int64_t version,
                                       const std::string& definition = "",
                                       bool active = true) {
  ::orrindale::api::Rule rule;
  rule.mutable_rule_id()->set_name(name);
  rule.mutable_rule_id()->set_version(version);
  rule.set_definition(definition);
  rule.set_status(active ? ::orrindale::api::STATUS_ACTIVE
                         : ::orrindale::api::STATUS_INACTIVE);
  return rule;
}

// One page of QueryYaraRules.
inline ::orrindale::plinthwork::frontend::api::QueryYaraRulesResponse Page(
    std::vector<::orrindale::api::Rule> rules, const std::string& next) {
  ::orrindale::plinthwork::frontend::api::QueryYaraRulesResponse page;
  for (auto& r : rules) *page.add_rules() = std::move(r);
  page.set_next_page_token(next);
  return page;
}

// The stdout line of the shell after a command failed with `error`.
inline std::string ShellErrorLine(const std::string& error) {
  return "Error running kelto: " + error + "\n";
}

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_YARA_TEST_ENV_H_
