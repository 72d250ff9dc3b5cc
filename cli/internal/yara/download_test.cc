#include "cli/internal/yara/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "cli/internal/output/table.h"
#include "cli/internal/yara/yara_test_env.h"

namespace kelto::cli::yara {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;

class DownloadTest : public YaraCommandTest {
 protected:
  // The names in directory `rel` below HOME.
  std::set<std::string> Names(const std::string& rel) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Path(rel))) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  void ScriptTwoRules() {
    fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("one", 1,
                                                       "rule one { condition: "
                                                       "true }")},
                                             "t1")));
    fake_.Script(QueryPath(),
                 Reply::Ok(Page({MakeRule("two", 2, "rule two {}\n")}, "")));
  }
};

mode_t Umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Each rule's definition is written as received, across pages, with mode
// 0664 before the umask; nothing else is left in the directory.
TEST_F(DownloadTest, WritesEachRule) {
  ScriptTwoRules();
  fs::create_directories(Path("out"));

  testutil::RunResult r = Run("yara download -t out/");

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote rule to out/one.yara\nwrote rule to out/two.yara\n");
  EXPECT_EQ(Read("out/one.yara"), "rule one { condition: true }");
  EXPECT_EQ(Read("out/two.yara"), "rule two {}\n");
  EXPECT_EQ(Names("out"), (std::set<std::string>{"one.yara", "two.yara"}));
  struct stat st;
  ASSERT_EQ(stat(Path("out/one.yara").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~Umask());
}

// The default target is the working directory.
TEST_F(DownloadTest, DefaultTargetIsTheWorkingDirectory) {
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("r", 1, "x")}, "")));
  testutil::RunResult r = Run("yara download");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote rule to " + fs::canonical(Path(".")).string() + "/r.yara\n");
  EXPECT_EQ(Read("r.yara"), "x");
}

// Without --force the first existing file stops the download (earlier files
// stay); with it every file is replaced, a symbolic link by a file of its
// own rather than written through.
TEST_F(DownloadTest, ExistingFiles) {
  fs::create_directories(Path("out"));
  Write("out/two.yara", "old two");
  Write("elsewhere.txt", "keep me");
  fs::create_symlink("../elsewhere.txt", Path("out/one.yara"));
  fake_.Script(QueryPath(),
               Reply::Ok(Page({MakeRule("new", 1, "n"), MakeRule("one", 1, "1"),
                               MakeRule("two", 2, "2")},
                              "")));

  testutil::RunResult r = Run("yara download -t out");

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "wrote rule to out/new.yara\n" +
                       ShellErrorLine("out/one.yara already exists"));
  EXPECT_EQ(r.err.rfind("Error: out/one.yara already exists\n", 0), 0u)
      << r.err;
  EXPECT_EQ(Read("out/new.yara"), "n");
  EXPECT_EQ(Read("out/two.yara"), "old two");

  fake_.Script(
      QueryPath(),
      Reply::Ok(Page({MakeRule("one", 1, "1"), MakeRule("two", 2, "2")}, "")));
  r = Run("yara download --force -t out");

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote rule to out/one.yara\nwrote rule to out/two.yara\n");
  EXPECT_FALSE(fs::is_symlink(Path("out/one.yara")));
  EXPECT_EQ(Read("out/one.yara"), "1");
  EXPECT_EQ(Read("out/two.yara"), "2");
  EXPECT_EQ(Read("elsewhere.txt"), "keep me");
  EXPECT_EQ(Names("out"),
            (std::set<std::string>{"new.yara", "one.yara", "two.yara"}));
}

// The target directory moved away between two pages, a link to another
// directory put in its place: the rules of the later page are looked for
// and written in the moved directory too (a name that exists only behind
// the link is no reason to fail), and nothing is made through the link.
TEST_F(DownloadTest, TargetDirectoryMovedBetweenPagesKeepsItsFilesTogether) {
  fs::create_directories(Path("out"));
  Write("elsewhere/decoy.yara", "not this one");
  fake_.Handle(QueryPath(), [&](const fakes::RecordedCall& call) {
    if (call.index == 0) {
      return Reply::Ok(Page({MakeRule("one", 1, "1")}, "t1"));
    }
    fs::rename(Path("out"), Path("moved"));
    fs::create_directory_symlink(Path("elsewhere"), Path("out"));
    return Reply::Ok(
        Page({MakeRule("two", 2, "2"), MakeRule("decoy", 1, "d")}, ""));
  });

  testutil::RunResult r = Run("yara download -t out");

  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "wrote rule to out/one.yara\nwrote rule to out/two.yara\n"
            "wrote rule to out/decoy.yara\n");
  EXPECT_EQ(Names("moved"),
            (std::set<std::string>{"decoy.yara", "one.yara", "two.yara"}));
  EXPECT_EQ(Read("moved/two.yara"), "2");
  EXPECT_EQ(Read("moved/decoy.yara"), "d");
  EXPECT_EQ(Names("elsewhere"), std::set<std::string>{"decoy.yara"});
  EXPECT_EQ(Read("elsewhere/decoy.yara"), "not this one");
}

// A name from the server that is not a plain file name, or that holds
// control characters, is refused before anything is written for it and is
// shown only escaped; earlier files stay.
TEST_F(DownloadTest, UnsafeNames) {
  const std::string names[] = {"../evil",
                               "a/b",
                               "..",
                               ".",
                               "",
                               std::string("n\0ul", 4),
                               "esc\x1b]0;title\x07",
                               "new\nline",
                               "tab\there",
                               "del\x7f",
                               "c1\xc2\x9b"};
  fs::create_directories(Path("out"));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fake_.Script(
        QueryPath(),
        Reply::Ok(
            Page({MakeRule("fine", 1, "f"), MakeRule(name, 1, "bad")}, "")));
    testutil::RunResult r = Run("yara download -f -t out");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("wrote rule to out/fine.yara\nError running kelto: "
                          "refusing to write rule \"",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("\": its name is not a plain file name\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Names("out"), std::set<std::string>{"fine.yara"});
    for (const char* raw : {"\x1b", "\x7f", "\xc2\x9b", "new\nline"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(Path("evil.yara")));
}

// A file that cannot be written fails the download with an error that names
// it, not the temporary file it was being written through; nothing is left.
TEST_F(DownloadTest, FailedWriteNamesTheFile) {
  fs::create_directories(Path("out"));
  fake_.Script(QueryPath(), Reply::Ok(Page({MakeRule("r", 1, "rule r")}, "")));
  testutil::RunOptions options;
  options.home = home_.path();
  // Every write to a file fails with "file too large".
  options.args = {
      "-c", "trap '' XFSZ; ulimit -f 0; exec \"$KELTO\" yara download -t out"};
  options.env = {{"KELTO", testutil::KeltoBinary()},
                 {"KELTO_PLINTHWORK_FRONTEND_ADDRESS", fake_.address()},
                 {"KELTO_PLAINTEXT", "true"},
                 {"KELTO_AUTH_TOKEN", "token-1"},
                 {"KELTO_ENVIRONMENT_ID", "env1"}};
  testutil::RunResult r = testutil::RunBinary("/bin/sh", options);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, ShellErrorLine("write out/r.yara: file too large"));
  EXPECT_TRUE(Names("out").empty());
}

// A page beyond gRPC's default receive limit fails the download with the
// library's error and writes nothing; `yara list`, which lifts the limit,
// still lists the same page.
TEST_F(DownloadTest, PageBeyondTheDefaultReceiveLimit) {
  fs::create_directories(Path("out"));
  const auto page = Page({MakeRule("big", 1, std::string(5 << 20, 'x'))}, "");
  fake_.Script(QueryPath(), Reply::Ok(page));

  testutil::RunResult r = Run("yara download -t out");

  const std::string error =
      "rpc error: code = ResourceExhausted desc = Received message larger "
      "than max (" +
      std::to_string(page.ByteSizeLong()) + " vs. 4194304)";
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, ShellErrorLine(error));
  EXPECT_EQ(r.err.rfind("Error: " + error + "\n", 0), 0u) << r.err;
  EXPECT_TRUE(Names("out").empty());

  fake_.Script(QueryPath(), Reply::Ok(page));
  r = Run("yara list");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  output::Rows want;
  want.fields = {{"RuleName", "Rule Name"},
                 {"Version", "Current Version"},
                 {"IsActive", "Is Active"}};
  want.rows = {{std::string("big"), int64_t{1}, true}};
  std::ostringstream table;
  output::PrintTable(table, want);
  EXPECT_EQ(r.out, table.str());
}

TEST_F(DownloadTest, BadTargetsAndArguments) {
  Write("file.txt", "x");
  struct Case {
    std::string name;
    std::string command_line;
    std::string want_error;
  };
  const Case cases[] = {
      {"missing", "yara download -t nowhere",
       "the target directory does not exist: nowhere"},
      {"a file", "yara download -t file.txt",
       "the target is not a directory: file.txt"},
      {"an argument", "yara download extra",
       "unknown command \"extra\" for \"kelto yara download\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RunResult r = Run(c.command_line);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ShellErrorLine(c.want_error));
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace kelto::cli::yara
