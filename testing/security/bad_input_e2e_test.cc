// Bad input, end to end with the kelto binary: malformed configuration and
// credentials files, list files with overlong lines, NUL bytes and invalid
// UTF-8, and intake replies of the wrong shape. Each gives a clear error or
// warning and the right exit status; nothing crashes or hangs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakes/frontend_command_test.h"
#include "testing/httpfake/intake_server.h"
#include "testing/run_binary.h"

namespace kelto::security {
namespace {

namespace fs = std::filesystem;
using testutil::RunResult;

// Every line of `err` is a "WARN: " line.
::testing::AssertionResult OnlyWarnings(const std::string& err) {
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (line.rfind("WARN: ", 0) != 0) {
      return ::testing::AssertionFailure() << "not a warning: " << line;
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

class BadInputTest : public fakes::FrontendCommandTest {
 protected:
  // A run that ended by itself, not by a signal or the time limit.
  static void ExpectClean(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
};

// A configuration file that does not parse gives one warning line naming
// the fault, and the command runs with the other sources.
TEST_F(BadInputTest, MalformedConfigurationFileWarnsAndRuns) {
  RunResult baseline = Run("config");
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  ASSERT_EQ(baseline.err, "");
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"kelto.json", "{\"parallel\": "},
      {"kelto.json", "[1, 2]"},
      {"kelto.json", std::string("{\"a\": \"\0\"}", 10)},
      {"kelto.yaml", "parallel: [unclosed\n"},
      {"kelto.yaml", "- a list\n- at the top\n"},
      {"kelto.yaml", "a: 1\na: 2\n"},
      {"kelto.yml", "parallel: !!int many\n"},
      {"kelto.toml", "parallel = \n"},
      {"kelto.toml", "[a\n"},
      {"kelto.hcl", "a = {\n"},
      {"kelto.tfvars", "= 3\n"},
      {"kelto.env", "A=\"unclosed\n"},
      {"kelto.ini", "[section\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    fs::remove_all(ConfigDir());
    Write(ConfigDir() / c.file, c.text);
    RunResult r = Run("config");
    ExpectClean(r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("WARN: Could not read config file. Error: While "
                          "parsing config: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, baseline.out);
  }
}

// Junk of every kind in a configuration file of every type: never a crash
// or hang; at most warnings, and the command still succeeds.
TEST_F(BadInputTest, JunkConfigurationFilesNeverCrash) {
  const std::string junk[] = {
      std::string("\0\0\0", 3),
      "\xff\xfe\xfd\n",
      "key=\xc3\x28\n",
      std::string(100000, '['),
      std::string(100000, '{'),
      "a: " + std::string(50000, '[') + "\n",
      std::string(200000, 'x') + "\n",
      "\"" + std::string(1000, '\\') + "\n",
  };
  const std::string types[] = {"json", "yaml", "toml", "properties",
                               "hcl",  "env",  "ini"};
  // Each case has its own HOME, so the runs go in parallel.
  struct Run {
    std::string name;
    std::unique_ptr<testutil::TempDir> home;
    std::future<RunResult> result;
  };
  std::vector<Run> runs;
  for (const std::string& type : types) {
    for (size_t i = 0; i < std::size(junk); ++i) {
      auto home = std::make_unique<testutil::TempDir>();
      Write(fs::path(home->path()) / ".config/kelto" / ("kelto." + type),
            junk[i]);
      testutil::RunOptions options;
      options.args = {"config"};
      options.home = home->path();
      runs.push_back({type + " junk #" + std::to_string(i), std::move(home),
                      std::async(std::launch::async, [options] {
                        return testutil::RunBinary(testutil::KeltoBinary(),
                                                   options);
                      })});
    }
  }
  for (Run& run : runs) {
    SCOPED_TRACE(run.name);
    RunResult r = run.result.get();
    ExpectClean(r);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
    EXPECT_TRUE(OnlyWarnings(r.err));
  }
}

// A credentials file of the wrong shape is reported in a warning; the
// command goes on without the stored credentials and fails as without them.
// A token with a NUL byte or invalid UTF-8 fails cleanly too.
TEST_F(BadInputTest, CredentialsOfWrongTypes) {
  struct Case {
    std::string text;
    std::string want_warning;
    std::string want_error = "";
  };
  const std::string unsendable =
      "Error: header key \"authorization\" contains value with "
      "non-printable ASCII characters\n";
  const std::string prefix = "WARN: Could not parse credentials file: ";
  const Case cases[] = {
      {"auth_token: [a, b]\n", prefix + "line 1: auth_token is not a text\n"},
      {"auth_token: {a: b}\n", prefix + "line 1: auth_token is not a text\n"},
      {"user_id: u\norganization_id: [1]\n",
       prefix + "line 2: organization_id is not a text\n"},
      {"- auth_token\n", prefix +
                             "expected a mapping of auth_token, user_id and "
                             "organization_id\n"},
      {"just text\n", prefix + "expected a mapping of auth_token, user_id and "
                               "organization_id\n"},
      {"auth_token: [unclosed\n", prefix + "line 2, column 1: "},
      {std::string("auth_token: a\0b\n", 16), "", unsendable},
      {"auth_token: \xff\xfe\n", "", unsendable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(ConfigDir());
    Write(ConfigDir() / "credentials.yaml", c.text);
    // No server: a token that was read fails at the connection.
    RunResult r =
        Run("tags create --key k --value v --asset.id a1",
            {.env = {{"KELTO_PLINTHWORK_FRONTEND_ADDRESS", "127.0.0.1:1"}},
             .unset = {"KELTO_AUTH_TOKEN"}});
    ExpectClean(r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    if (!c.want_warning.empty()) {
      EXPECT_EQ(r.err.rfind(c.want_warning, 0), 0u) << r.err;
    }
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.err.rfind(c.want_error, 0), 0u) << r.err;
    }
  }
}

// List files of hashes and of paths: an overlong line fails the whole read
// before anything is sent; NUL bytes and invalid UTF-8 fail their entry
// with a clear error.
TEST_F(BadInputTest, ListFilesWithBadLines) {
  fs::create_directories(Path("out"));
  const std::string long_line(70000, 'a');
  const std::string list = Path("list.txt").string();
  struct Case {
    std::string name;
    std::string command;
    std::string content;
    std::string want_out_prefix;
  };
  const Case cases[] = {
      {"long hash line", "objects download -t out -f list.txt",
       "abc\n" + long_line + "\n",
       "Error running kelto: strutils.ReaderToLines(<file of: \"list.txt\">): "
       "bufio.Scanner: token too long\n"},
      {"long last hash line without line end",
       "objects download -t out -f list.txt", long_line,
       "Error running kelto: strutils.ReaderToLines(<file of: \"list.txt\">): "
       "bufio.Scanner: token too long\n"},
      {"long path line", "objects upload --asset a -f list.txt",
       long_line + "\n",
       "Error running kelto: strutils.ReaderToLines(<file of: \"list.txt\">): "
       "bufio.Scanner: token too long\n"},
      {"NUL in a path", "objects upload --asset a -f list.txt",
       std::string("f\0g\n", 4), "Error running kelto: "},
      {"invalid UTF-8 path", "objects upload --asset a -f list.txt", "f\xff\n",
       "Error running kelto: "},
  };
  testutil::FakeIntakeServer intake;
  ASSERT_TRUE(intake.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(list, c.content);
    Write(Path("f\xff"), "hello");
    RunResult r =
        Run(c.command,
            {.env = {{"KELTO_INTAKE_SERVER_ADDRESS", intake.BaseURL()}}});
    ExpectClean(r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out.rfind(c.want_out_prefix, 0), 0u) << r.out;
  }
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(intake.Uploads().empty());
  EXPECT_TRUE(fs::is_empty(Path("out")));
}

// Instruction replies of the wrong shape fail the file with an error that
// says what was wrong; nothing is uploaded and the command fails.
TEST_F(BadInputTest, IntakeRepliesOfWrongShape) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_err;
  };
  const Case cases[] = {
      {"not JSON", "<html>", ""},
      {"invalid UTF-8", "{\"fileActions\": [{\"uploadUrl\": \"\xff\"}]}", ""},
      {"file actions a text", "{\"fileActions\": \"x\"}", "fileActions"},
      {"file action a number", "{\"fileActions\": [5]}", "fileActions"},
      {"upload URL a number", "{\"fileActions\": [{\"uploadUrl\": 5}]}",
       "uploadUrl"},
      {"fields a list",
       "{\"fileActions\": [{\"action\": \"UPLOAD\", \"fields\": [1]}]}",
       "fields"},
      {"header value an object",
       "{\"fileActions\": [{\"action\": \"UPLOAD\", \"headers\": {\"a\": "
       "{}}}]}",
       "headers"},
      {"empty body", "", ""},
      {"deep nesting", std::string(100000, '['), ""},
  };
  Write(Path("f"), "hello");
  // Each case has its own fake; the command's retries wait, so the runs go
  // in parallel.
  std::vector<std::unique_ptr<testutil::FakeIntakeServer>> fakes;
  std::vector<std::future<RunResult>> results;
  for (const Case& c : cases) {
    auto intake = std::make_unique<testutil::FakeIntakeServer>();
    ASSERT_TRUE(intake->Start());
    // More replies than the command's attempts.
    for (int i = 0; i < 30; ++i) intake->ScriptInstruction({200, c.body});
    testutil::RunOptions options;
    options.args = {"objects", "upload", "--asset", "a", "f"};
    options.home = home_.path();
    options.env = {{"KELTO_INTAKE_SERVER_ADDRESS", intake->BaseURL()},
                   {"KELTO_PARALLEL", "1"}};
    results.push_back(std::async(std::launch::async, [options] {
      return testutil::RunBinary(testutil::KeltoBinary(), options);
    }));
    fakes.push_back(std::move(intake));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RunResult r = results[i].get();
    ExpectClean(r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "Error running kelto: failed to upload paths: \"f\"\n")
        << r.err;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_TRUE(fakes[i]->Uploads().empty());
  }
}

}  // namespace
}  // namespace kelto::security
