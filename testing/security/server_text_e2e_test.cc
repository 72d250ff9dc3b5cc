// Server text and the terminal, and texts that are not UTF-8, end to end
// with the kelto binary against the loopback fake frontend: escape sequences
// that a server puts into status messages, list rows, rule names and tokens
// show as visible escapes and never reach the terminal raw; a request text
// that is not UTF-8 is never sent, and a reply text that is not UTF-8 is
// reported as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/rule.pb.h"
#include "plinthwork/frontend/api/auth.pb.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "testing/fakes/frontend_command_test.h"
#include "testing/run_binary.h"

namespace kelto::security {
namespace {

namespace fs = std::filesystem;
namespace fe = ::orrindale::plinthwork::frontend::api;
using fakes::FakeFrontend;
using fakes::Reply;
using testutil::RunResult;

// Retitles the window, clears the screen, starts a C1 control sequence and
// returns the cursor to the start of the line.
const std::string kHostile =
    "\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "31m\rgone";
// The same as the terminal must show it.
const std::string kShown = "\\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\x0dgone";

// Reverses the rest of the line on a terminal that lays out bidirectional
// text: "rule-" RLO "gpj.exe" reads as "rule-exe.jpg".
const std::string kOverride = "\xe2\x80\xae";

// `text` holds no control character but tab and newline, no C1 control and
// no right-to-left override.
::testing::AssertionResult NoRawControls(const std::string& text) {
  if (size_t at = text.find(kOverride); at != std::string::npos) {
    return ::testing::AssertionFailure()
           << "raw right-to-left override at " << at << " in: " << text;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xc2 && i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c1) {
      return ::testing::AssertionFailure()
             << "raw control byte " << static_cast<int>(c) << " at " << i
             << " in: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

::orrindale::api::Rule NamedRule(const std::string& name) {
  ::orrindale::api::Rule rule;
  rule.mutable_rule_id()->set_name(name);
  rule.mutable_rule_id()->set_version(1);
  rule.set_status(::orrindale::api::STATUS_ACTIVE);
  rule.set_definition("rule x { condition: true }");
  return rule;
}

fe::QueryYaraRulesResponse RulePage(const std::string& name) {
  fe::QueryYaraRulesResponse page;
  *page.add_rules() = NamedRule(name);
  return page;
}

class ServerTextTest : public fakes::FrontendCommandTest {};

TEST_F(ServerTextTest, ServerTextIsShownEscaped) {
  const std::string hash(64, 'a');
  fe::QueryHostnamesResponse hostnames;
  hostnames.add_hostnames()->set_hostname("host-" + kHostile);
  fe::GenerateMaintenanceTokenResponse token;
  token.set_token(kHostile);
  const std::string long_message(4000, 'm');
  struct Case {
    std::string name;
    std::string method;
    Reply reply;
    std::string command;
    std::string want_out;  // contained in standard output
    std::string want_err;  // contained in standard error
  };
  const std::vector<Case> cases = {
      {"status message in the command's own report", "Tags/CreateTag",
       Reply::Error(grpc::StatusCode::PERMISSION_DENIED, kHostile),
       "tags create --key k --value v --asset.id a1", "",
       "Error: rpc error: code = PermissionDenied desc = " + kShown + "\n"},
      {"status message in the shell's report", "Query/QueryYaraRules",
       Reply::Error(grpc::StatusCode::INTERNAL, kHostile), "yara list",
       "Error running kelto: rpc error: code = Internal desc = " + kShown +
           "\n",
       "Error: rpc error: code = Internal desc = " + kShown + "\n"},
      {"status message in a per-object failure", "Objects/CreateDetonation",
       Reply::Error(grpc::StatusCode::INTERNAL, kHostile),
       "objects detonate " + hash,
       "FAILURE: client.CreateDetonation(" + hash +
           "): rpc error: code = Internal desc = " + kShown + "\n",
       ""},
      {"long status message is cut", "Tags/CreateTag",
       Reply::Error(grpc::StatusCode::INTERNAL, long_message),
       "tags create --key k --value v --asset.id a1", "",
       "desc = " + std::string(1024, 'm') + "\xe2\x80\xa6\n"},
      {"rule name in the yara list table", "Query/QueryYaraRules",
       Reply::Ok(RulePage("rule-" + kHostile)), "yara list",
       "  rule-" + kShown + "   ", ""},
      {"override in a rule name in the yara list table", "Query/QueryYaraRules",
       Reply::Ok(RulePage("rule-" + kOverride + "gpj.exe")), "yara list",
       "  rule-\\u202egpj.exe   ", ""},
      {"override in a status message", "Tags/CreateTag",
       Reply::Error(grpc::StatusCode::PERMISSION_DENIED,
                    "denied " + kOverride + "olleh"),
       "tags create --key k --value v --asset.id a1", "",
       "Error: rpc error: code = PermissionDenied desc = denied "
       "\\u202eolleh\n"},
      {"host name in the query table", "Query/QueryHostnames",
       Reply::Ok(hostnames), "query hostnames", "  host-" + kShown + "  \n",
       ""},
      {"maintenance token", "Auth/GenerateMaintenanceToken", Reply::Ok(token),
       "auth maintenance", kShown + "\n", ""},
      // Such a name never becomes a file name; the refusal quotes it.
      {"rule name in an error text", "Query/QueryYaraRules",
       Reply::Ok(RulePage("rule-" + kHostile)), "yara download -t out",
       "Error running kelto: refusing to write rule \"rule-\\x1b]0;owned\\a"
       "\\x1b[2J\\u009b31m\\rgone\": its name is not a plain file name\n",
       "Error: refusing to write rule \"rule-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    fake_.Script(FakeFrontend::Path(c.method), c.reply);
    RunResult r = Run(c.command);
    EXPECT_TRUE(NoRawControls(r.out));
    EXPECT_TRUE(NoRawControls(r.err));
    EXPECT_NE(r.out.find(c.want_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
  }
  // The refused rule left no file.
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

// JSON output already escapes control characters and stays as it is.
TEST_F(ServerTextTest, JsonOutputIsUnchanged) {
  fake_.Script(FakeFrontend::Path("Query/QueryYaraRules"),
               Reply::Ok(RulePage("\x1b[2J\x07")));
  RunResult r = Run("yara list --json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"RuleName\":\"\\u001b[2J\\u0007\",\"Version\":1,"
            "\"IsActive\":true}]");
}

// A hash with a byte that is not UTF-8, from a list file or the command
// line, fails before anything is sent, naming the field, and without the
// schema runtime's own complaint in the log.
TEST_F(ServerTextTest, RequestTextThatIsNotUtf8IsNeverSent) {
  const std::string bad_hash = std::string(63, 'a') + "\xff";
  Write(Path("list.txt"), bad_hash + "\n");
  fs::create_directories(Path("out"));
  struct Case {
    std::string name;
    std::string command;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"download hash from a list file", "objects download -t out -f list.txt",
       "encoding the request: proto: field "
       "orrindale.plinthwork.frontend.api.EnvironmentObjectId.sha256 contains "
       "invalid UTF-8"},
      {"tag on an object named on the command line",
       "tags create --key k --value v --object.sha256 " + bad_hash,
       "Error: encoding the request: proto: field "
       "orrindale.api.ObjectId.sha256 contains invalid UTF-8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.command);
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("protobuf"), std::string::npos) << r.err;
    EXPECT_TRUE(NoRawControls(r.out));
  }
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

// A reply whose text is not UTF-8 cannot be decoded; the error says so and
// names the field.
TEST_F(ServerTextTest, ReplyTextThatIsNotUtf8IsReported) {
  fake_.Script(FakeFrontend::Path("Query/QueryYaraRules"),
               Reply::Ok(RulePage("r\xff")));
  RunResult r = Run("yara list");
  const std::string message =
      "decoding the reply: proto: field orrindale.api.RuleId.name contains "
      "invalid UTF-8";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error running kelto: " + message + "\n");
  EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelto::security
