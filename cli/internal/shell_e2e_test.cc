// The shell as a user meets it: the real kelto binary with its own HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/internal/settings.h"
#include "testing/run_binary.h"

namespace kelto::cli {
namespace {

namespace fs = std::filesystem;
using testutil::RunBinary;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::SplitArgs;
using testutil::TempDir;

// gtest builds a new fixture object for each test, so home_ is a fresh directory each time and
// tests can't see each other's files. A test writes configuration below that directory, starts the
// real program through Run or RunBinary, and compares exit code, standard output and standard
// error. Cases inside one test do share the directory and have to tidy up between runs.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test tries to start
    // an empty path.
    ASSERT_FALSE(testutil::KeltoBinary().empty()) << "KELTO_BINARY not set";
    fs::create_directories(ConfigDir());
    // Made up front because TMPDIR points here; several tests then check that the directory is
    // still empty after a run.
    fs::create_directories(Tmp());
  }

  fs::path Home() const { return fs::path(home_.path()); }
  fs::path ConfigDir() const { return Home() / ".config" / "kelto"; }
  fs::path Tmp() const { return Home() / "tmp"; }
  // The parent directory has to exist, since ofstream creates none. An existing file is replaced.
  // The stream is a temporary, so it is flushed and closed when the statement ends, before a test
  // starts the program that reads the file.
  void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  // Suits runs that are expected to start and end in time. Tests that need a signal, a timeout, a
  // closed pipe or a missing HOME fill in RunOptions themselves and must then set TMPDIR on their
  // own if they care about it.
  RunResult Run(const std::string& command_line,
                std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.args = SplitArgs(command_line);
    options.home = home_.path();
    // Set after the caller's variables, so it replaces a TMPDIR passed in `env`. The map is taken
    // by value, which leaves the case tables untouched.
    env["TMPDIR"] = Tmp().string();
    options.env = std::move(env);
    RunResult r = RunBinary(testutil::KeltoBinary(), options);
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions returning
    // void. The test goes on and may report further failures from the same run.
    EXPECT_TRUE(r.error.ok()) << r.error.Message();
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The configuration that `kelto config` prints with nothing configured,
  // with `overrides` replacing whole lines by key.
  static std::string DefaultYaml(
      const std::map<std::string, std::string>& overrides = {}) {
    // The map sorts by key, and the printed configuration is expected in that same order. An empty
    // setting is written as two quote characters. The value of parallel depends on the machine, so
    // it is computed here and not fixed.
    std::map<std::string, std::string> lines = {
        {"config_file", "\"\""},
        {"environment_id", "\"\""},
        {"grpc_intake_server_address", KELTO_TEST_GRPC_INTAKE_ADDR},
        {"insecure", "false"},
        {"intake_server_address", KELTO_TEST_INTAKE_ADDR},
        {"organization_id", "\"\""},
        {"parallel", std::to_string(ProcessorCount())},
        {"plaintext", "false"},
        {"plinthwork_frontend_address", KELTO_TEST_FRONTEND_ADDR},
    };
    // Assignment replaces a line or adds a new one: {"asset_id", "a1"} has no default line and
    // comes out first, before config_file.
    for (const auto& [k, v] : overrides) lines[k] = v;
    std::string out;
    for (const auto& [k, v] : lines) {
      // A value of length zero drops the line; a setting that prints as an empty string needs the
      // two-character text "\"\"" instead.
      if (!v.empty()) out += k + ": " + v + "\n";
    }
    return out;
  }

  TempDir home_;
};

// Without a command the usage text goes to standard error and standard output stays empty, yet the
// run counts as a success.
TEST_F(ShellTest, BareRootPrintsSortedUsage) {
  RunResult r = Run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  const std::string head =
      "Usage:\n  kelto [flags]\n  kelto [command]\n\nAvailable Commands:\n";
  // Fatal on mismatch, since the substr below would throw if the text were shorter than the head.
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  // The children, sorted by name; the command groups join the tree as they
  // are built, so the list holds the shell's own commands and perhaps them.
  std::vector<std::string> names;
  // Reads from the first command up to the blank line that ends the list.
  std::istringstream lines(r.err.substr(head.size()));
  for (std::string l; std::getline(lines, l) && !l.empty();) {
    // Each line has two spaces, the name, padding and a description. For "  completion  Generates"
    // the next space is at index 12, so 12 - 2 = 10 characters are taken from index 2.
    names.push_back(l.substr(2, l.find(' ', 2) - 2));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The upper bound of the list: a new top-level command has to be added here or the test fails.
  // The loop over `own` checks the lower bound, the four names that must be there.
  const std::set<std::string> known = {
      "auth",       "completion", "config", "help",    "objects", "onboard",
      "plinthwork", "query",      "tags",   "version", "yara"};
  for (const std::string& n : names) EXPECT_EQ(known.count(n), 1u) << n;
  for (const char* own : {"completion", "config", "help", "version"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), own), names.end()) << own;
  }
  EXPECT_NE(r.err.find("  completion  Generates bash completion scripts\n"),
            std::string::npos);
  // Usage texts start at one column, after the longest flag.
  auto line = [](const std::string& flags, const std::string& usage) {
    // Pads the flag part to 45 characters: "  -p, --parallel int" has 20 and gets 25 spaces. The
    // subtraction is unsigned, so the flag text must not be longer than 45.
    return flags + std::string(45 - flags.size(), ' ') + usage;
  };
  EXPECT_NE(r.err.find(line("  -p, --parallel int",
                            "number of concurrent workers to use (default ")),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(line("      --insecure",
                            "skip server certificate and domain "
                            "verification. (NOT SECURE!)\n")),
            std::string::npos)
      << r.err;
  const std::string tail =
      "\n\nUse \"kelto [command] --help\" for more information about a "
      "command.\n";
  // Guards the subtraction in the next check, which would wrap round if the output were shorter
  // than the tail.
  ASSERT_GT(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

// A word that names no command, at the root or in any group, fails with
// the framework's error for that command and a pointer to its help, with
// the names the user may have meant in between; a mistyped sub-command
// must not pass for success.
TEST_F(ShellTest, UnknownCommand) {
  // `word` is the one the error must quote and `path` the deepest command that was still
  // recognised, which is also the one whose help is recommended.
  struct Case {
    std::string command_line;
    std::string word;
    std::string path;
    std::string suggested;  // the names suggested, one a line
  };
  // The rows vary what surrounds the bad word. Flags with values may precede it ("--environment_id
  // e", "-p 2") and must not be taken for it, and in "bogus config" or "uplod dir" the first
  // unknown word is blamed, not the one after it. "get" begins three names, so all three are
  // suggested, in sorted order. "bogus" resembles nothing and gets no suggestion.
  const Case cases[] = {
      {"--environment_id e bogus config", "bogus", "kelto", ""},
      {"confg", "confg", "kelto", "config\n"},
      {"auth lgin", "lgin", "kelto auth", "login\n"},
      {"objects uplod dir", "uplod", "kelto objects", "upload\n"},
      {"objects filter lst", "lst", "kelto objects filter", "list\n"},
      {"plinthwork getmatch", "getmatch", "kelto plinthwork", "getmatches\n"},
      {"plinthwork get", "get", "kelto plinthwork",
       "getenvs\ngetmatches\ngetorgs\n"},
      {"query asset", "asset", "kelto query", "assets\n"},
      {"tags creat", "creat", "kelto tags", "create\n"},
      {"yara -p 2 uplaod rules.yar", "uplaod", "kelto yara", "upload\n"},
      {"yara lsit", "lsit", "kelto yara", "list\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line);
    RunResult r = Run(c.command_line);
    const std::string error =
        "unknown command \"" + c.word + "\" for \"" + c.path + "\"";
    std::string suggestion;
    // With no suggestion the whole block is absent, including its blank lines. For "confg" it
    // becomes a blank line, the question, a tab with "config", and another blank line before the
    // pointer to the help.
    if (!c.suggested.empty()) {
      suggestion = "\nDid you mean this?\n";
      std::istringstream names(c.suggested);
      for (std::string name; std::getline(names, name);) {
        suggestion += "\t" + name + "\n";
      }
      suggestion += "\n";
    }
    EXPECT_EQ(r.exit_code, 1);
    // Compared in full, so a usage text or an extra suggestion would fail the test. The same error
    // appears on both streams: "Error: " on standard error and "Error running kelto: " on standard
    // output.
    EXPECT_EQ(r.err, "Error: " + error + "\n" + suggestion + "Run '" + c.path +
                         " --help' for usage.\n");
    EXPECT_EQ(r.out, "Error running kelto: " + error + "\n");
  }
}

// Unlike an unknown command, a known command that fails, or gets a bad flag, shows its usage after
// the error.
TEST_F(ShellTest, FailingCommandAndBadFlags) {
  struct Case {
    std::string name;
    std::string command_line;
    std::string error;  // a prefix of the error text
  };
  // Only the start of each error is given, because the first one contains the name of a temporary
  // file, of which just the directory and the beginning are known here.
  const Case cases[] = {
      {"unsupported type", "config --type xml",
       "ConfigStore.WriteFile(\"" + Tmp().string() + "/kelto-config"},
      {"unknown flag", "config --nope", "unknown flag: --nope"},
      {"bad integer", "config -p many",
       "invalid argument \"many\" for \"-p, --parallel\" flag: parsing "
       "\"many\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.command_line);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("Error running kelto: " + c.error, 0), 0u) << r.out;
    // Cuts the full error out of standard output so that standard error can be checked for the
    // identical text, temporary name included. The prefix "Error running kelto: " has 21
    // characters, and 22 also takes off the final newline.
    std::string error = r.out.substr(21, r.out.size() - 22);
    EXPECT_EQ(r.err.rfind(
                  "Error: " + error + "\nUsage:\n  kelto config [flags]\n", 0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n") << "usage, empty line";
  }
}

// Covers both printed formats and the two ways a type can be refused.
TEST_F(ShellTest, ConfigTypes) {
  RunResult yaml = Run("config");
  EXPECT_EQ(yaml.exit_code, 0) << yaml.err;
  EXPECT_EQ(yaml.out, DefaultYaml());
  EXPECT_EQ(yaml.err, "");

  RunResult json = Run("config --type json");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // Numbers and truth values stand without quotes, and the text ends at the closing brace with no
  // newline, while the YAML form ends with one.
  EXPECT_EQ(json.out,
            "{\n"
            "  \"config_file\": \"\",\n"
            "  \"environment_id\": \"\",\n"
            "  \"grpc_intake_server_address\": \"" KELTO_TEST_GRPC_INTAKE_ADDR
            "\",\n"
            "  \"insecure\": false,\n"
            "  \"intake_server_address\": \"" KELTO_TEST_INTAKE_ADDR
            "\",\n"
            "  \"organization_id\": \"\",\n"
            "  \"parallel\": " +
                std::to_string(ProcessorCount()) +
                ",\n"
                "  \"plaintext\": false,\n"
                "  \"plinthwork_frontend_address\": \"" KELTO_TEST_FRONTEND_ADDR
                "\"\n"
                "}");

  RunResult bad = Run("config --type xml");
  EXPECT_EQ(bad.exit_code, 1);
  // The part before this text names the temporary file, so the search starts at the quote that
  // closes its path.
  EXPECT_NE(bad.out.find("\"): Unsupported Config Type \"xml\"\n"),
            std::string::npos)
      << bad.out;
  // The equals sign passes an empty type on purpose. It does not fall back to YAML, and its error
  // differs from the one for an unknown type.
  RunResult empty = Run("config --type=");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.out.find("\"): config type could not be determined for " +
                           Tmp().string() + "/kelto-config"),
            std::string::npos)
      << empty.out;
  // No temporary file is left behind, whatever the outcome.
  EXPECT_TRUE(fs::is_empty(Tmp()));
}

// `kelto config | true`: the reader of the pipe is gone when the
// configuration is printed; the process dies of SIGPIPE as a pipeline
// expects and leaves no temporary file of the printer behind.
TEST_F(ShellTest, ConfigIntoAClosedPipeLeavesNoTemporaryFile) {
  for (const std::string type : {"yaml", "json"}) {
    SCOPED_TRACE(type);
    // Run has no way to close the reading end, so the options are filled in by hand, TMPDIR
    // included; without it the check on Tmp() would say nothing.
    RunOptions options;
    options.args = {"config", "--type", type};
    options.home = home_.path();
    options.env = {{"TMPDIR", Tmp().string()}};
    options.stdout_reader_gone = true;
    RunResult r = RunBinary(testutil::KeltoBinary(), options);
    // Death by signal is reported in `signal`, not as an exit code. A process killed this way runs
    // no destructors, so a temporary file whose removal was left to one would still be in Tmp().
    EXPECT_EQ(r.signal, SIGPIPE) << r.err;
    EXPECT_TRUE(fs::is_empty(Tmp()));
  }
}

TEST_F(ShellTest, ConfigSources) {
  // `want` holds only the lines that differ from the defaults; DefaultYaml fills in the rest.
  struct Case {
    std::string name;
    std::string credentials;
    std::string config;  // kelto.yaml
    std::map<std::string, std::string> env;
    std::string command_line;
    std::map<std::string, std::string> want;
  };
  // The rows show which source wins and which type a value keeps. KELTO_INSECURE=true is text and
  // prints as "true" in quotes, while --insecure is a truth value and prints bare. A variable
  // beats the file unless it is empty, in which case the file's value stays. Tokens are left out
  // of the output, whichever file they come from.
  const Case cases[] = {
      {"credentials give the organization, never the token",
       "auth_token: secret\norganization_id: o1\n",
       "",
       {},
       "config",
       {{"organization_id", "o1"}}},
      {"a token from the configuration file is not printed either",
       "",
       "auth_token: secret\nasset_id: a1\n",
       {},
       "config",
       {{"asset_id", "a1"}}},
      {"a variable gives text",
       "",
       "",
       {{"KELTO_INSECURE", "true"}},
       "config",
       {{"insecure", "\"true\""}}},
      {"a flag gives its type",
       "",
       "",
       {},
       "config --insecure",
       {{"insecure", "true"}}},
      {"an empty variable counts as unset",
       "",
       "environment_id: from-file\n",
       {{"KELTO_ENVIRONMENT_ID", ""}},
       "config",
       {{"environment_id", "from-file"}}},
      {"a variable wins over the file",
       "",
       "environment_id: from-file\n",
       {{"KELTO_ENVIRONMENT_ID", "from-env"}},
       "config",
       {{"environment_id", "from-env"}}},
      {"a negative parallel value",
       "",
       "",
       {},
       "config -p -3",
       {{"parallel", "\"-3\""}}},
      {"persistent flags before the command",
       "",
       "",
       {},
       "--environment_id X -p 2 config",
       {{"environment_id", "X"}, {"parallel", "2"}}},
      {"persistent flags after the command",
       "",
       "",
       {},
       "config --environment_id=X -p2",
       {{"environment_id", "X"}, {"parallel", "2"}}},
      {"an asset id from the environment",
       "",
       "",
       {{"KELTO_ASSET_ID", "a2"}},
       "config",
       {{"asset_id", "a2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one HOME, so a file left by an earlier row would change the result of the
    // next.
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    // Empty text means that no file is written at all, which is not the same as an empty file.
    if (!c.credentials.empty()) {
      Write(ConfigDir() / "credentials.yaml", c.credentials);
    }
    if (!c.config.empty()) Write(ConfigDir() / "kelto.yaml", c.config);
    RunResult r = Run(c.command_line, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want = DefaultYaml(c.want);
    // The row for -3 gives its value in quotes, but the comparison is made with the plain number,
    // so the line expected is "parallel: -3".
    if (c.want.count("parallel") && c.want.at("parallel") == "\"-3\"") {
      want = DefaultYaml({{"parallel", "-3"}});
    }
    EXPECT_EQ(r.out, want);
    // Both tokens in the table have the value "secret", so this one search covers the credentials
    // file and the configuration file.
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
  }
}

TEST_F(ShellTest, EveryConfigurationFormatIsRead) {
  struct Case {
    std::string type;
    std::string text;
  };
  // Each value carries the name of its format, so the output proves which file was read. The
  // spelling of keys varies too: "Environment_Id" and ENVIRONMENT_ID both have to end up as
  // environment_id. The three properties rows use an equals sign, a colon and a plain space as
  // separators.
  const Case cases[] = {
      {"json", R"({"Environment_Id": "e-json", "insecure": true})"},
      {"toml", "environment_id = \"e-toml\"\ninsecure = true\n"},
      {"yaml", "environment_id: e-yaml\ninsecure: true\n"},
      {"yml", "environment_id: e-yml\ninsecure: true\n"},
      {"properties", "environment_id=e-properties\ninsecure=true\n"},
      {"props", "environment_id: e-props\ninsecure: true\n"},
      {"prop", "environment_id e-prop\ninsecure true\n"},
      {"hcl", "environment_id = \"e-hcl\"\ninsecure = true\n"},
      {"tfvars", "environment_id = \"e-tfvars\"\ninsecure = true\n"},
      {"dotenv", "ENVIRONMENT_ID=e-dotenv\nINSECURE=true\n"},
      {"env", "export ENVIRONMENT_ID=e-env\nINSECURE=true\n"},
      {"ini", "environment_id = e-ini\ninsecure = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Only one kelto.* file may exist at a time, or the search could settle on a file from an
    // earlier row.
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    Write(ConfigDir() / ("kelto." + c.type), c.text);
    // JSON output shows the difference between the truth value true and the text "true" plainly.
    RunResult r = Run("config --type json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"environment_id\": \"e-" + c.type + "\""),
              std::string::npos)
        << r.out;
    // Truth values stay truth values where the format has them.
    bool typed = c.type == "json" || c.type == "toml" || c.type == "yaml" ||
                 c.type == "yml" || c.type == "hcl" || c.type == "tfvars";
    // The remaining formats, such as ini and dotenv, give plain text, so there insecure must come
    // out as "true" in quotes.
    EXPECT_NE(
        r.out.find(typed ? "\"insecure\": true" : "\"insecure\": \"true\""),
        std::string::npos)
        << r.out;
  }
}

TEST_F(ShellTest, ConfigFileProblemsAreWarnings) {
  Write(ConfigDir() / "kelto.yaml", "environment_id: [unclosed\n");
  RunResult r = Run("config");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "WARN: Could not read config file. Error: While parsing config: " +
                (ConfigDir() / "kelto.yaml").string() +
                ": line 2, column 1: end of sequence flow not found\n");
  // Nothing from the broken file reaches the output.
  EXPECT_EQ(r.out, DefaultYaml());

  // Removed so that the second run has only the file named by the variable to complain about.
  fs::remove(ConfigDir() / "kelto.yaml");
  RunResult named =
      Run("config", {{"KELTO_CONFIG_FILE", "/nonexistent/k.yaml"}});
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(
      named.err,
      "WARN: Could not read config file. Error: open /nonexistent/k.yaml: "
      "no such file or directory\n");
  // The path is still shown although the file could not be opened, because the setting comes from
  // the variable and not from the file.
  EXPECT_EQ(named.out, DefaultYaml({{"config_file", "/nonexistent/k.yaml"}}));
}

// --config_file names the file that is read: the flag, then
// KELTO_CONFIG_FILE, then the search; the layering of the values stays.
TEST_F(ShellTest, ConfigFileFlagChoosesTheFile) {
  // The three files give environment_id different values, so the output tells which one was read.
  // Only flag.yaml sets an organization, which shows that values of different files are not mixed.
  Write(ConfigDir() / "kelto.yaml", "environment_id: searched\n");
  Write(Home() / "flag.yaml",
        "environment_id: from-flag\norganization_id: o-flag\n");
  Write(Home() / "env.toml", "environment_id = \"from-variable\"\n");
  const std::string flag_file = (Home() / "flag.yaml").string();
  const std::string env_file = (Home() / "env.toml").string();
  const std::string missing = (Home() / "missing.yaml").string();
  struct Case {
    std::string name;
    std::string command_line;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
    // Rows that leave this out expect an empty standard error.
    std::string want_err;
  };
  // In the row with both, the variable e-env replaces from-flag and the flag o-cli replaces
  // o-flag, so choosing a file does not raise the rank of its values. In the last row kelto.yaml
  // exists, but environment_id stays empty: a named file that is missing does not bring the search
  // back.
  const Case cases[] = {
      {"the search without flag or variable",
       "config",
       {},
       {{"environment_id", "searched"}}},
      {"the variable without flag",
       "config",
       {{"KELTO_CONFIG_FILE", env_file}},
       {{"config_file", env_file}, {"environment_id", "from-variable"}}},
      {"the flag after the command",
       "config --config_file " + flag_file,
       {},
       {{"config_file", flag_file},
        {"environment_id", "from-flag"},
        {"organization_id", "o-flag"}}},
      {"the flag before the command, over the variable",
       "--config_file=" + flag_file + " config",
       {{"KELTO_CONFIG_FILE", env_file}},
       {{"config_file", flag_file},
        {"environment_id", "from-flag"},
        {"organization_id", "o-flag"}}},
      {"variables and flags still win over the file's values",
       "config --config_file " + flag_file + " --organization_id o-cli",
       {{"KELTO_ENVIRONMENT_ID", "e-env"}},
       {{"config_file", flag_file},
        {"environment_id", "e-env"},
        {"organization_id", "o-cli"}}},
      {"a missing file is the usual warning",
       "config --config_file " + missing,
       {},
       {{"config_file", missing}},
       "WARN: Could not read config file. Error: open " + missing +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.command_line, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, DefaultYaml(c.want));
  }
}

// Files that are no regular files are not read, and the run goes on: a
// FIFO would block the start forever, a device could be read without end.
TEST_F(ShellTest, OnlyRegularFilesAreRead) {
  const fs::path fifo = Home() / "fifo.yaml";
  const fs::path zero = Home() / "zero.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A link gives the device a .yaml name and checks that the kind of file is judged by the target,
  // not by the link.
  fs::create_symlink("/dev/zero", zero);
  const fs::path creds = ConfigDir() / "credentials.yaml";
  struct Case {
    std::string name;
    fs::path credentials_link;  // what credentials.yaml links to, if set
    std::string command_line;
    std::map<std::string, std::string> env;
    std::string want_err;
    std::map<std::string, std::string> want;
  };
  // Warnings name the path that was asked for, so for credentials it is the link and not what it
  // points to.
  const std::string not_regular = ": not a regular file\n";
  const Case cases[] = {
      {"credentials that are a FIFO",
       fifo,
       "config",
       {},
       "WARN: Could not read credentials file: open " + creds.string() +
           not_regular},
      {"credentials that are /dev/zero",
       "/dev/zero",
       "config",
       {},
       "WARN: Could not read credentials file: open " + creds.string() +
           not_regular},
      {"a named FIFO",
       "",
       "config",
       {{"KELTO_CONFIG_FILE", fifo.string()}},
       "WARN: Could not read config file. Error: open " + fifo.string() +
           not_regular,
       {{"config_file", fifo.string()}}},
      {"a named link to /dev/zero",
       "",
       "config --config_file " + zero.string(),
       {},
       "WARN: Could not read config file. Error: open " + zero.string() +
           not_regular,
       {{"config_file", zero.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself and not its target, so the FIFO is still there for the third row. A
    // missing file is no error here.
    fs::remove(creds);
    if (!c.credentials_link.empty()) {
      fs::create_symlink(c.credentials_link, creds);
    }
    RunOptions options;
    options.args = SplitArgs(c.command_line);
    options.home = home_.path();
    options.env = c.env;
    options.env["TMPDIR"] = Tmp().string();
    // Turns a start that blocks on the FIFO, or reads the device without end, into a failed check
    // instead of a test that hangs.
    options.timeout = std::chrono::seconds(20);
    RunResult r = RunBinary(testutil::KeltoBinary(), options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, DefaultYaml(c.want));
  }
}

// A configuration file that does not parse, however it fails, is a warning
// that names the file and the line, never the value, and the run goes on.
TEST_F(ShellTest, MalformedConfigurationFilesAreWarnings) {
  // Builds the deeply nested inputs, which are far too long to write out.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string file;
    std::string text;
    std::string want;  // after "While parsing config: <path>: "
  };
  // Positions can be worked out from the texts. In the nested JSON the first bracket is at column
  // 7 and the hundredth at column 106; the outer object counts as a level too, so that bracket
  // opens level 101. In the YAML row the quote that is never closed is at column 13. 1e400 is
  // beyond the range of a double. Where a row contains t0ken-v4lue, the expected message has at
  // most the key.
  const Case cases[] = {
      {"kelto.json", "{\"parallel\": 1e400}",
       "parse error at line 1, column 18: number out of range"},
      {"kelto.json", "{\"a\": " + repeat("[", 30000) + repeat("]", 30000) + "}",
       "line 1, column 106: nesting deeper than 100 levels"},
      {"kelto.hcl", "a = " + repeat("{b = ", 30000) + "1" + repeat("}", 30000),
       "line 1: nesting deeper than 100 levels"},
      {"kelto.toml", repeat("a.", 19999) + "a = 1\n",
       "line 1, column 1: nesting deeper than 100 levels"},
      {"kelto.toml", "[" + repeat("a.", 19999) + "a]\n",
       "line 1, column 1: nesting deeper than 100 levels"},
      {"kelto.env", "ENVIRONMENT_ID=e1\nAUTH_TOKEN=\"t0ken-v4lue\n",
       "line 2: missing closing \" in the value of AUTH_TOKEN"},
      {"kelto.dotenv", "t0ken-v4lue\n",
       "line 1: expected KEY=VALUE, found a line without a key"},
      {"kelto.ini", "[auth\nauth_token = t0ken-v4lue\n",
       "line 1: missing \"]\" in a section header"},
      {"kelto.hcl", "auth_token = t0ken-v4lue\n",
       "line 1: expected a value for auth_token"},
      {"kelto.yaml", "auth_token: \"t0ken-v4lue\nenvironment_id: e1\n",
       "line 1, column 13: unterminated quoted scalar"},
  };
  for (const Case& c : cases) {
    // Some texts run to more than 100,000 characters, so the trace shows just the first 40.
    SCOPED_TRACE(c.file + ": " + c.text.substr(0, 40));
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    Write(ConfigDir() / c.file, c.text);
    RunResult r = Run("config");
    EXPECT_EQ(r.exit_code, 0);
    // An exact comparison, which also proves that no part of a token is quoted in the warning.
    EXPECT_EQ(
        r.err,
        "WARN: Could not read config file. Error: While parsing config: " +
            (ConfigDir() / c.file).string() + ": " + c.want + "\n");
    // The kelto.env row has a valid first line, yet e1 must not appear: a file that fails to parse
    // contributes nothing.
    EXPECT_EQ(r.out, DefaultYaml());
  }
}

// A `--file` list that cannot be read keeps the system's reason.
TEST_F(ShellTest, ListFilesKeepTheReadError) {
  const std::string dir = (Home() / "list").string();
  // A directory can be opened for reading but not read, so the error comes from the read and not
  // from the open.
  fs::create_directories(dir);
  const std::string want =
      "Error running kelto: strutils.ReaderToLines(<file "
      "of: \"" +
      dir + "\">): read " + dir + ": is a directory\n";
  // No credentials are configured, so these commands have to reach the list, and fail on it,
  // before missing credentials could stop them.
  for (const std::string& command_line :
       {"objects download -t " + Tmp().string() + " -f " + dir,
        "objects detonate -f " + dir, "objects upload --asset a1 -f " + dir}) {
    SCOPED_TRACE(command_line);
    RunResult r = Run(command_line);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, want);
  }
}

// `home` is left unset and HOME removed, while the working directory is the temporary one. The
// relative path .config/kelto then leads to the file written below. The missing HOME is a warning,
// and the run still succeeds.
TEST_F(ShellTest, WithoutHome) {
  RunOptions options;
  options.args = {"config"};
  options.work_dir = home_.path();
  options.unset_env = {"HOME"};
  options.env = {{"TMPDIR", Tmp().string()}};
  // Credentials are looked for below the working directory.
  Write(ConfigDir() / "credentials.yaml", "organization_id: o-cwd\n");
  RunResult r = RunBinary(testutil::KeltoBinary(), options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "WARN: Could not find home directory. os.UserHomeDir(): $HOME is "
            "not defined\n");
  EXPECT_EQ(r.out, DefaultYaml({{"organization_id", "o-cwd"}}));
}

TEST_F(ShellTest, VersionThroughARelativePath) {
  fs::create_directories(Home() / "bin");
  // The link makes the path used for the start differ from the real location of the program. The
  // text must show "bin/kelto" as it was called, not the target of the link.
  fs::create_symlink(testutil::KeltoBinary(), Home() / "bin" / "kelto");
  RunOptions options;
  options.args = {"version"};
  options.home = home_.path();
  RunResult r = RunBinary("bin/kelto", options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("\nbin/kelto is a command line tool for interacting "
                        "with " KELTO_TEST_WEB_URL ".\n\nVersion: ",
                        0),
            0u)
      << r.err;
  // The version itself is not compared, only that the text ends without a newline.
  EXPECT_NE(r.err.back(), '\n');
}

// Output that cannot be written fails the run, whichever stream it was
// meant for, with a message on standard error when that one still works.
TEST_F(ShellTest, UnwritableOutputFails) {
  // Writes to /dev/full fail as on a full disk. Systems without that device skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string lost = "Error: could not write standard output\n";
  struct Case {
    std::string shell_line;  // after "$KELTO"
    std::string want_err_end;
  };
  // ">&-" starts the program with the descriptor closed, so the next file it opens could be given
  // number 1. The config rows expect the usage with its blank line before the message, because the
  // command itself fails first.
  const Case cases[] = {
      {"completion >/dev/full", lost},
      {"completion >&-", lost},
      {"--help >/dev/full", lost},
      // Its own failure is reported first.
      {"config >/dev/full", "\n\n" + lost},
      // The printer's temporary file must not take the closed descriptor
      // and swallow the output.
      {"config >&-", "\n\n" + lost},
      // Nothing is left to show the message on.
      {"version 2>/dev/full", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell_line);
    RunOptions options;
    options.home = home_.path();
    // The path travels in a variable, so the script needs no quoting for it. The shell's exit
    // status is that of its last command, here kelto.
    options.args = {"-c", "\"$KELTO\" " + c.shell_line};
    options.env = {{"KELTO", testutil::KeltoBinary()}};
    RunResult r = RunBinary("/bin/sh", options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_GE(r.err.size(), c.want_err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.want_err_end.size()),
              c.want_err_end);
    // For completion and --help the message must be all there is; the check above looks at the end
    // only, and for the version row its empty text matches anything.
    if (c.want_err_end == lost) {
      EXPECT_EQ(r.err, lost);
    }
  }
}

TEST_F(ShellTest, Completion) {
  RunResult help = Run("completion --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind(
                "If you're installing from the .deb you do not need to do "
                "this, autocomplete\nshould just work. If it doesn't, please "
                "contact " KELTO_TEST_SUPPORT_CONTACT ".\n\nTo load completion "
                "run\n\n. <(kelto completion)\n\nTo configure your bash shell "
                "to load completions for each session add to your bashrc\n\n"
                "# ~/.bashrc or ~/.profile\n. <(kelto completion)\n\nUsage:\n",
                0),
            0u)
      << help.out;

  RunResult script = Run("completion");
  EXPECT_EQ(script.exit_code, 0);
  EXPECT_EQ(script.err, "");
  fs::path file = Home() / "kelto.bash";
  Write(file, script.out);
  // With -n bash parses the script without running it, so this catches syntax errors only.
  std::string check = "bash -n '" + file.string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // Loaded the way the help says, it completes commands, flags and the
  // configuration types.
  fs::path bin = Home() / "bin";
  fs::create_directories(bin);
  // The script is loaded by calling kelto by name, so a link of that name is put first in PATH.
  fs::create_symlink(testutil::KeltoBinary(), bin / "kelto");
  // Sets the variables bash would set on Tab and calls the function directly. COMP_CWORD is the
  // index of the word being completed: in "kelto -p 3 config --ty" the last word has index 4. Bash
  // splits at an equals sign, so "--type=pr" arrives as three words and "pr" also has index 4.
  // Error messages go to the same file and would spoil the comparison.
  std::string cmd =
      "PATH='" + bin.string() + "':$PATH HOME='" + Home().string() +
      "' bash -c '. <(kelto completion)\n"
      "COMP_WORDS=(kelto ver); COMP_CWORD=1; _kelto_complete; echo "
      "\"${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(kelto -p 3 config --ty); COMP_CWORD=4; _kelto_complete; "
      "echo \"${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(kelto config --type \"\"); COMP_CWORD=3; _kelto_complete; "
      "echo \"${COMPREPLY[*]}\"\n"
      "COMP_WORDS=(kelto config --type = pr); COMP_CWORD=4; _kelto_complete; "
      "echo \"${COMPREPLY[*]}\"' > '" +
      (Home() / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(Home() / "out");
  std::stringstream out;
  out << in.rdbuf();
  // One line for each of the four calls: version for "ver", --type for "--ty", all types for the
  // empty word, and the three that begin with "pr".
  EXPECT_EQ(out.str(),
            "version\n--type\n"
            "json toml yaml yml properties props prop hcl tfvars dotenv env "
            "ini\nproperties props prop\n");
}

}  // namespace
}  // namespace kelto::cli
