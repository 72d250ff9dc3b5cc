/*
 * Drives the settings object from outside through a throwaway home directory, `KELTO_` variables
 * and flags, and checks the values, error texts and warnings that come back. A test usually writes
 * its files first and then calls `Make`, because files are read while the settings are being
 * built; variables and flags are consulted at each lookup and may change afterwards. `Make` puts
 * its flag set into `flags_`, so setting a flag there acts on the latest settings. Warnings from
 * all settings of a test gather in `warn_` until the test clears it. Expected messages are mostly
 * compared in full, so a change of wording shows up here.
 */
#include "cli/internal/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/framework/command.h"
#include "cli/internal/framework/flag.h"
#include "cli/internal/root.h"

namespace kelto::cli {
namespace {

namespace fs = std::filesystem;

// A temporary home directory, and a clean KELTO_* environment.
class SettingsTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart.
  // Tests within one process share the path, so it is emptied here as well as in TearDown, which
  // also covers leftovers of a run that ended early.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("settings_test_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(ConfigDir());
    // The names are collected first and unset in a second loop, because `unsetenv` changes the
    // very array that `environ` walks.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // `rfind` with position 0 is a prefix test. The name is what stands before the equals sign:
      // "KELTO_PARALLEL=4" gives "KELTO_PARALLEL".
      if (entry.rfind("KELTO_", 0) == 0) {
        unset_.push_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const std::string& name : unset_) ::unsetenv(name.c_str());
  }
  // The variables are unset here rather than only at the end of a test, since a failed ASSERT
  // leaves the test body at once and would carry its values into the next test.
  void TearDown() override {
    for (const char* name :
         {"KELTO_ENVIRONMENT_ID", "KELTO_PARALLEL", "KELTO_INSECURE",
          "KELTO_AUTH_TOKEN", "KELTO_CONFIG_FILE", "KELTO_ORGANIZATION_ID"}) {
      ::unsetenv(name);
    }
    fs::remove_all(home_);
  }

  fs::path ConfigDir() const { return home_ / ".config" / "kelto"; }
  // Replaces any earlier content. The temporary stream is flushed and closed at the end of the
  // statement, so settings built on the next line see the whole text. The parent directory must
  // exist already.
  void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // Builds the settings with their flags registered and the configuration
  // file read, as main does for a command line without flags.
  std::unique_ptr<Settings> Make() {
    auto s = Settings::NewSettingsFromPath(home_.string(), warn_);
    flags_ = std::make_unique<framework::FlagSet>();
    // The flags must be registered before the file is read, because `config_file` is itself a
    // flag. The read happens only once, so setting that flag through `flags_` after `Make` would
    // come too late to choose another file.
    s->AddFlags(*flags_);
    s->LoadConfigFile();
    return s;
  }

  fs::path home_;
  // A fixture member, so that it outlives the settings, which are locals of the test bodies and
  // keep writing to it.
  std::ostringstream warn_;
  std::unique_ptr<framework::FlagSet> flags_;
  std::vector<std::string> unset_;
};

TEST_F(SettingsTest, PathsAndDefaults) {
  auto s = Make();
  EXPECT_EQ(s->DefaultConfigPath(), (home_ / ".config/kelto").string());
  EXPECT_EQ(s->credentials_path(),
            (home_ / ".config/kelto/credentials.yaml").string());
  // Neither a configuration file nor a credentials file exists here; their absence is normal and
  // must not warn.
  EXPECT_EQ(warn_.str(), "");
  errors::Result<int> parallel = s->GetParallel();
  ASSERT_TRUE(parallel.ok());
  // Nobody set `parallel`, so this is the flag's default, which counts for this getter.
  EXPECT_EQ(*parallel, ProcessorCount());
  EXPECT_FALSE(s->IsInsecure());
  EXPECT_EQ(s->GetScheme(), "https");
  EXPECT_EQ(s->GetConfigFile(), "");
  EXPECT_EQ(s->PlinthworkAPIAddr(), KELTO_TEST_FRONTEND_ADDR);

  // Without a home the paths are relative to the working directory, whose content the test does
  // not control, so only the paths are checked and not the values or warnings.
  auto no_home = Settings::NewSettingsFromPath("", warn_);
  EXPECT_EQ(no_home->DefaultConfigPath(), ".config/kelto");
  EXPECT_EQ(no_home->credentials_path(), ".config/kelto/credentials.yaml");
}

// The default server addresses carry the port 443: host:port for the gRPC
// servers (the frontend's host starting with "api."), and "https://", the
// host and ":443" for the HTTP intake server.
TEST_F(SettingsTest, DefaultAddressesCarryTheirPort) {
  auto s = Make();
  struct Case {
    std::string name;
    std::string address;
    std::string prefix;
  };
  const Case cases[] = {
      {"frontend", s->PlinthworkAPIAddr(), "api."},
      {"grpc intake", s->GRPCIntakeAddr(), ""},
      {"http intake", s->HTTPIntakeServerBase(), "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = ":443";
    // Guards the arithmetic below: on a shorter address the unsigned subtraction would wrap around
    // and `substr` could throw. The strict comparison also demands at least one character of host.
    ASSERT_GT(c.address.size(), c.prefix.size() + suffix.size()) << c.address;
    EXPECT_EQ(c.address.substr(0, c.prefix.size()), c.prefix) << c.address;
    EXPECT_EQ(c.address.substr(c.address.size() - suffix.size()), suffix)
        << c.address;
    // Cuts out what lies between prefix and suffix. For "api.example:443", 15 characters long, it
    // takes 15 - 4 - 4 = 7 characters from position 4: "example".
    const std::string host = c.address.substr(
        c.prefix.size(), c.address.size() - c.prefix.size() - suffix.size());
    // A colon or slash left in the host would mean a second port, a path, or a scheme on a gRPC
    // address.
    EXPECT_EQ(host.find_first_of(":/"), std::string::npos) << c.address;
  }
}

TEST_F(SettingsTest, EnvironmentId) {
  {
    auto s = Make();
    errors::Result<std::string> id = s->GetEnvironmentID();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(),
              "environment_id required for command, but not set");
    // The typed error is checked besides the text, so that callers can learn which key is missing
    // without parsing the message.
    const auto* missing = errors::As<MissingFlagError>(id.error());
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->missing_flag(), "environment_id");
  }
  {
    // An empty variable counts as unset.
    ::setenv("KELTO_ENVIRONMENT_ID", "", 1);
    auto s = Make();
    EXPECT_FALSE(s->GetEnvironmentID().ok());
  }
  {
    // An empty file value counts as set.
    Write(ConfigDir() / "kelto.yaml", "environment_id: \"\"\n");
    // The variable is still the empty string from the block above, so success can come only from
    // the file: an empty variable does not hide the layer below it.
    auto s = Make();
    errors::Result<std::string> id = s->GetEnvironmentID();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(*id, "");
    // The variable wins over the file once it is not empty, read at each
    // lookup; a given flag wins over both.
    ::setenv("KELTO_ENVIRONMENT_ID", "from-env", 1);
    // The same settings object sees the variable although it was set after `Make`; values from the
    // environment are not copied at construction.
    EXPECT_EQ(*s->GetEnvironmentID(), "from-env");
    ASSERT_TRUE(flags_->Set("environment_id", "from-flag").ok());
    EXPECT_EQ(*s->GetEnvironmentID(), "from-flag");
  }
}

// Text is converted leniently and judged afterwards: "many" becomes 0 and "5.0" becomes 5, and
// only then does the getter refuse anything below 1. That is why the message for "many" speaks of
// 0 and not of the text.
TEST_F(SettingsTest, ParallelAndTruthValues) {
  struct Case {
    std::string name;
    std::string env_parallel;
    std::string flag_parallel;
    std::string want_err;  // empty: 5
  };
  const Case cases[] = {
      {"from the environment", "5", "", ""},
      {"not a number", "many", "",
       "parallel needs to be a positive number, but was set to 0"},
      {"zero decimals", "5.0", "", ""},
      {"negative flag", "", "-3",
       "parallel needs to be a positive number, but was set to -3"},
      {"flag wins", "2", "5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty entry removes the variable, otherwise the value of the previous case would still
    // apply.
    if (c.env_parallel.empty()) {
      ::unsetenv("KELTO_PARALLEL");
    } else {
      ::setenv("KELTO_PARALLEL", c.env_parallel.c_str(), 1);
    }
    auto s = Make();
    if (!c.flag_parallel.empty()) {
      // The flag itself accepts "-3", since it is a valid integer; the range is checked only when
      // the value is asked for.
      ASSERT_TRUE(flags_->Set("parallel", c.flag_parallel).ok());
    }
    errors::Result<int> got = s->GetParallel();
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, 5);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
  ::setenv("KELTO_INSECURE", "yes", 1);
  // Only certain spellings count as true: "yes" is not one of them and reads as false without an
  // error, while "T" below is.
  EXPECT_FALSE(Make()->IsInsecure());
  ::setenv("KELTO_INSECURE", "T", 1);
  EXPECT_TRUE(Make()->IsInsecure());
  ::unsetenv("KELTO_INSECURE");
  // A whole number from YAML is true when not zero; from JSON it is not.
  Write(ConfigDir() / "kelto.yaml", "insecure: 2\nplaintext: 1\n");
  EXPECT_TRUE(Make()->IsInsecure());
  Write(ConfigDir() / "kelto.json", R"({"insecure": 2})");
  // The YAML file from the step above is still there with a true value. The JSON file comes first
  // in the search order and is the only one read, so the result is false.
  EXPECT_FALSE(Make()->IsInsecure());
}

TEST_F(SettingsTest, ConfigFileChoice) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // under config
    std::vector<std::string> dirs;
    std::string env_file;  // KELTO_CONFIG_FILE, relative to the home
    std::string want_env;  // environment_id read, or "" for none
    std::string want_warn;
  };
  // Joining with an empty path adds a trailing slash, so the cases can append relative names by
  // plain string concatenation.
  const std::string base = (home_ / "").string();
  const Case cases[] = {
      {"json before yaml",
       {{"kelto.json", R"({"environment_id": "json"})"},
        {"kelto.yaml", "environment_id: yaml\n"}},
       {},
       "",
       "json",
       ""},
      {"a directory is skipped",
       {{"kelto.yaml", "environment_id: yaml\n"}},
       {"kelto.json"},
       "",
       "yaml",
       ""},
      {"ini last",
       {{"kelto.ini", "environment_id = ini\n"}},
       {},
       "",
       "ini",
       ""},
      {"the variable names the file",
       {{"other.toml", "environment_id = \"toml\"\n"},
        {"kelto.yaml", "environment_id: yaml\n"}},
       {},
       ".config/kelto/other.toml",
       "toml",
       ""},
      {"a missing named file",
       {},
       {},
       "missing.yaml",
       "",
       "WARN: Could not read config file. Error: open " + base +
           "missing.yaml: no such file or directory\n"},
      {"an unsupported extension",
       {{"kelto.conf", "x"}},
       {},
       ".config/kelto/kelto.conf",
       "",
       "WARN: Could not read config file. Error: Unsupported Config Type "
       "\"conf\"\n"},
      {"no extension",
       {{"kelto", "x"}},
       {},
       ".config/kelto/kelto",
       "",
       "WARN: Could not read config file. Error: Unsupported Config Type "
       "\"\"\n"},
      {"a file that does not parse",
       {{"kelto.json", "{"}},
       {},
       "",
       "",
       "WARN: Could not read config file. Error: While parsing config: " +
           base +
           ".config/kelto/kelto.json: parse error at line 1, column 2: syntax "
           "error while parsing object key - unexpected end of input; "
           "expected string literal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty directory, since a file left from an earlier case could win
    // the search.
    fs::remove_all(ConfigDir());
    fs::create_directories(ConfigDir());
    for (const auto& [name, text] : c.files) Write(ConfigDir() / name, text);
    for (const std::string& d : c.dirs) fs::create_directories(ConfigDir() / d);
    if (c.env_file.empty()) {
      ::unsetenv("KELTO_CONFIG_FILE");
    } else {
      ::setenv("KELTO_CONFIG_FILE", (base + c.env_file).c_str(), 1);
    }
    // Cleared before `Make`, because the warnings of a failed read are written while `Make` runs.
    warn_.str("");
    auto s = Make();
    EXPECT_EQ(warn_.str(), c.want_warn);
    // A file that could not be read leaves usable settings without its values, so the lookup fails
    // with an ordinary missing-key error, shown here as "".
    errors::Result<std::string> env = s->GetEnvironmentID();
    EXPECT_EQ(env.ok() ? *env : "", c.want_env);
  }
}

// Attached to a command tree, the settings read the configuration file
// once the command line is parsed and before any command's own hook: a
// group with a pre-run hook of its own neither stops the file from being
// read for the commands below it nor sees the settings without it.
TEST_F(SettingsTest, AttachedSettingsReadTheFileBeforeAnyHook) {
  Write(ConfigDir() / "kelto.yaml", "environment_id: searched\n");
  // Lies outside the configuration directory, so the search cannot find it; seeing its value
  // proves that the flag led there.
  const std::string flag_file = (home_ / "flag.yaml").string();
  Write(flag_file, "environment_id: from-flag\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // what the group's hook and then the leaf saw
  };
  const Case cases[] = {
      {"below a group with its own hook",
       {"grp", "leaf"},
       "hook=searched leaf=searched"},
      {"the flag after the leaf chooses the file",
       {"grp", "leaf", "--config_file", flag_file},
       "hook=from-flag leaf=from-flag"},
      {"the flag before the group chooses the file",
       {"--config_file=" + flag_file, "grp", "leaf"},
       "hook=from-flag leaf=from-flag"},
      {"a command beside the group", {"top"}, "leaf=searched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `Make` is not used here: it would read the file before the arguments are parsed, and as the
    // read happens once, `--config_file` would have no effect. The settings are declared before
    // the command tree, so they outlive the hooks that refer to them.
    auto s = Settings::NewSettingsFromPath(home_.string(), warn_);
    std::string seen;
    // Looks the value up at the moment it is called, so each entry in `seen` shows what was
    // visible then. A failed lookup puts its message into `seen`, which makes a mismatch readable.
    auto environment = [&s] {
      errors::Result<std::string> id = s->GetEnvironmentID();
      return id.ok() ? *id : id.error().Message();
    };
    auto leaf_run = [&](framework::Command&, const std::vector<std::string>&) {
      seen += "leaf=" + environment();
      return errors::OK();
    };
    auto root = std::make_unique<framework::Command>("prog", "A program");
    auto grp = std::make_unique<framework::Command>("grp", "A group");
    // The space separates the entries. In the first case the hook appends "hook=searched " and the
    // leaf then "leaf=searched", so the string proves the order as well as the values.
    grp->set_persistent_pre_run(
        [&](framework::Command&) { seen += "hook=" + environment() + " "; });
    auto leaf = std::make_unique<framework::Command>("leaf", "A leaf");
    leaf->set_run(leaf_run);
    grp->AddCommand(std::move(leaf));
    root->AddCommand(std::move(grp));
    auto top = std::make_unique<framework::Command>("top", "Beside the group");
    top->set_run(leaf_run);
    root->AddCommand(std::move(top));
    AttachSettings(*root, *s);
    std::ostringstream out;
    root->SetOut(&out);
    root->SetErr(&out);

    errors::Error err = root->Execute(c.args);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(warn_.str(), "");
  }
}

TEST_F(SettingsTest, CredentialsFallbackAndWarnings) {
  // The unknown key checks that extra entries do not make the file unreadable.
  Write(ConfigDir() / "credentials.yaml",
        "auth_token: stored-token\nuser_id: u1\norganization_id: o1\n"
        "other: ignored\n");
  const std::string token_warning =
      "WARN: An auth token was programmatically set, likely with \"kelto auth "
      "login\", but is not being used in favor of the configured one (config "
      "file, KELTO_AUTH_TOKEN env var, or --auth_token flag).\nTo fix this, "
      "either remove the auth_token from your config file or unset "
      "KELTO_AUTH_TOKEN. Alternatively, you can run \"kelto auth logout\" to "
      "get rid of this warning.\n";
  const std::string org_warning =
      "WARN: An organization ID was programmatically set, likely with \"kelto "
      "auth login\", but is not being used in favor of the configured one "
      "(config file, KELTO_ORGANIZATION_ID env var, or --organization_id "
      "flag).\nTo fix this, either remove the organization_id from your "
      "config file or unset KELTO_ORGANIZATION_ID.\n";
  {
    auto s = Make();
    EXPECT_EQ(*s->GetAuthToken(), "stored-token");
    EXPECT_EQ(*s->GetOrganizationID(), "o1");
    EXPECT_EQ(*s->GetUserID(), "u1");
    EXPECT_EQ(warn_.str(), "");
  }
  {
    ::setenv("KELTO_AUTH_TOKEN", "stored-token", 1);
    auto s = Make();
    EXPECT_EQ(*s->GetAuthToken(), "stored-token");
    EXPECT_EQ(warn_.str(), "") << "equal values do not warn";
    ::setenv("KELTO_AUTH_TOKEN", "env-token", 1);
    EXPECT_EQ(*s->GetAuthToken(), "env-token");
    // Asked a second time on purpose: the warning belongs to each call, so the text is expected
    // twice below.
    EXPECT_EQ(*s->GetAuthToken(), "env-token");
    EXPECT_EQ(warn_.str(), token_warning + token_warning);
  }
  {
    // Drops the two token warnings of the block above. `KELTO_AUTH_TOKEN` is still set but stays
    // silent, as only the organization is asked for here.
    warn_.str("");
    Write(ConfigDir() / "kelto.yaml", "organization_id: \"\"\n");
    auto s = Make();
    // An explicitly empty value counts and does not fall back.
    EXPECT_EQ(*s->GetOrganizationID(), "");
    // The configured empty string differs from the stored "o1", so it counts as overriding it and
    // warns.
    EXPECT_EQ(warn_.str(), org_warning);
  }
}

TEST_F(SettingsTest, MissingCredentials) {
  auto s = Make();
  errors::Result<std::string> token = s->GetAuthToken();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(),
            "auth_token required for command, but not set - Run \"kelto auth "
            "login\" to fix");
  // The login hint is wrapped around the original error, and the lookup by type must still find
  // that error inside.
  const auto* missing = errors::As<MissingFlagError>(token.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->missing_flag(), "auth_token");
  errors::Result<std::string> org = s->GetOrganizationID();
  ASSERT_FALSE(org.ok());
  EXPECT_EQ(org.error().Message(),
            "organization_id required for command, but not set - Run \"kelto "
            "auth login\" to fix");
  // The user id comes from the credentials file only.
  ::setenv("KELTO_USER_ID", "u", 1);
  errors::Result<std::string> user = s->GetUserID();
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Message(),
            "Missing user id - Run \"kelto auth login\" to fix");
  ::unsetenv("KELTO_USER_ID");
}

TEST_F(SettingsTest, UnreadableCredentials) {
  // The bracket opens a YAML list that is never closed, so the file cannot be parsed.
  Write(ConfigDir() / "credentials.yaml", "auth_token: [unclosed\n");
  auto s = Make();
  // Only the beginning is compared, as the rest is the parser's own description.
  EXPECT_EQ(warn_.str().rfind("WARN: Could not parse credentials file: ", 0),
            0u)
      << warn_.str();
  EXPECT_FALSE(s->GetAuthToken().ok());

  fs::remove(ConfigDir() / "credentials.yaml");
  // A directory in place of the file makes reading fail for every user. Taking away permissions
  // would not stop root, under which tests may run.
  fs::create_directories(ConfigDir() / "credentials.yaml");
  warn_.str("");
  Make();
  EXPECT_EQ(warn_.str(), "WARN: Could not read credentials file: read " +
                             (ConfigDir() / "credentials.yaml").string() +
                             ": is a directory\n");
}

// A quote left open in the configuration file would carry the lines after
// it into the value; the file is refused as a whole instead.
TEST_F(SettingsTest, UnterminatedQuoteInTheConfigFile) {
  const fs::path path = ConfigDir() / "kelto.yaml";
  Write(path, "environment_id: \"e1\nparallel: 3\n");
  auto s = Make();
  // Column 17 is the opening quote: "environment_id: " takes 16 characters. The position names
  // where the quote began, not where the input ended.
  EXPECT_EQ(warn_.str(),
            "WARN: Could not read config file. Error: While parsing config: " +
                path.string() +
                ": line 1, column 17: unterminated quoted scalar\n");
  EXPECT_FALSE(s->GetEnvironmentID().ok());
  errors::Result<int> parallel = s->GetParallel();
  ASSERT_TRUE(parallel.ok()) << parallel.error().Message();
  // The well-formed second line is not used either, so `parallel` falls back to its default
  // instead of 3.
  EXPECT_EQ(*parallel, ProcessorCount());
}

// A quote left open in the credentials file would make the token take in
// the lines after it; the file is refused and no token is used.
TEST_F(SettingsTest, UnterminatedQuoteInCredentials) {
  Write(ConfigDir() / "credentials.yaml",
        "auth_token: \"t0ken\nuser_id: u1\norganization_id: o1\n");
  auto s = Make();
  // "auth_token: " takes 12 characters, which puts the quote in column 13. All three lookups below
  // fail, even though the last line is well formed by itself.
  EXPECT_EQ(warn_.str(),
            "WARN: Could not parse credentials file: line 1, column 13: "
            "unterminated quoted scalar\n");
  EXPECT_FALSE(s->GetAuthToken().ok());
  EXPECT_FALSE(s->GetUserID().ok());
  EXPECT_FALSE(s->GetOrganizationID().ok());
}

TEST_F(SettingsTest, SavingCredentials) {
  const fs::path path = ConfigDir() / "credentials.yaml";
  // The file starts out readable by everyone, so that the mode checked below shows the save
  // narrowing it to the owner.
  Write(path, "auth_token: old\nuser_id: u\norganization_id: o\n");
  ::chmod(path.c_str(), 0644);
  auto s = Make();
  ASSERT_TRUE(s->SetDefaultAuthToken("new token: x").ok());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Only the token was set; the other two values come from the record read at construction. The
  // token needs quotes because a colon followed by a space would otherwise start a YAML mapping.
  EXPECT_EQ(text.str(),
            "auth_token: \"new token: x\"\nuser_id: u\norganization_id: o\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Sign-out leaves the three keys with empty values, and no temporary
  // file behind; a new run reads them back as empty.
  ASSERT_TRUE(s->SetDefaultCredentials("", "", "").ok());
  std::ifstream again(path);
  std::stringstream cleared;
  cleared << again.rdbuf();
  EXPECT_EQ(cleared.str(),
            "auth_token: \"\"\nuser_id: \"\"\norganization_id: \"\"\n");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(ConfigDir())) {
    (void)e;
    ++entries;
  }
  // The one entry is the credentials file itself.
  EXPECT_EQ(entries, 1);
  // A stored empty token counts as missing, unlike an empty value in the configuration file, which
  // counts as set.
  EXPECT_FALSE(Make()->GetAuthToken().ok());

  // A missing directory is made; a path that cannot be a directory fails.
  fs::remove_all(home_ / ".config");
  auto fresh = Make();
  ASSERT_TRUE(fresh->SetDefaultAuthToken("t").ok());
  EXPECT_TRUE(fs::exists(path));
  fs::remove_all(home_ / ".config");
  Write(home_ / ".config", "a file");
  // The record loaded earlier is still usable, but saving cannot create the directory below a
  // plain file. The outer part of the message names the whole directory, the inner part the
  // component that stopped it.
  errors::Error err = fresh->SetDefaultAuthToken("t");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "os.MkdirAll(\"" + ConfigDir().string() +
                               "\"): mkdir " + (home_ / ".config").string() +
                               ": not a directory");
  EXPECT_EQ(*fresh->GetAuthToken(), "t") << "the record changes first";
}

// A credentials file that is a symbolic link (kept with other dotfiles,
// say) stays a link: the file it points to receives the new record, and no
// temporary file is left in either directory.
TEST_F(SettingsTest, SavingCredentialsThroughALink) {
  const fs::path path = ConfigDir() / "credentials.yaml";
  const fs::path dotfiles = home_ / "dotfiles";
  struct Case {
    std::string name;
    // Targets are kept as text because the test later compares them with the link's content,
    // letter for letter. A relative one is resolved from the link's own directory: from
    // .config/kelto, "../../dotfiles/creds" goes up to the home directory and down to
    // dotfiles/creds.
    std::vector<std::pair<fs::path, std::string>> links;  // link, target
    fs::path file;  // what the last link leads to
    bool exists;    // whether it exists before the save
  };
  const Case cases[] = {
      {"relative", {{path, "../../dotfiles/creds"}}, dotfiles / "creds", true},
      {"absolute",
       {{path, (dotfiles / "creds").string()}},
       dotfiles / "creds",
       true},
      {"chain",
       {{path, "../../dotfiles/link"}, {dotfiles / "link", "creds"}},
       dotfiles / "creds",
       true},
      {"dangling", {{path, "../../dotfiles/new"}}, dotfiles / "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dotfiles);
    // Removes the link itself and never follows it, so it works although its target has just been
    // deleted.
    fs::remove(path);
    fs::create_directories(dotfiles);
    // The old record has no organization id. A save writes all three keys, so the id appears as ""
    // in the expected text.
    if (c.exists) Write(c.file, "auth_token: old\nuser_id: u\n");
    for (const auto& [link, target] : c.links) {
      fs::create_symlink(target, link);
    }
    auto s = Make();
    ASSERT_TRUE(s->SetDefaultAuthToken("new").ok());
    // Writing a new file over the link would replace the link by a regular file; both its kind and
    // its target must survive.
    for (const auto& [link, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(link)) << link;
      EXPECT_EQ(fs::read_symlink(link).string(), target);
    }
    std::ifstream in(c.file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              c.exists ? "auth_token: new\nuser_id: u\norganization_id: \"\"\n"
                       : "auth_token: new\nuser_id: \"\"\norganization_id: "
                         "\"\"\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(ConfigDir()),
                            fs::directory_iterator()),
              1);
    // The first link lies in the configuration directory, and the remaining links and the real
    // file lie here. The chain has two links, so one link and the file make 2 entries; the other
    // cases have one link and 1 entry, the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles),
                            fs::directory_iterator()),
              static_cast<long>(c.links.size()));
  }
}

TEST_F(SettingsTest, FrontendAddressLosesOneApiPrefix) {
  struct Case {
    std::string address;
    std::string want;
  };
  // Only a prefix at the very start goes, dot included, and only once: "api.api.example" keeps its
  // second "api.", and "apiexample" is left alone.
  const Case cases[] = {
      {"api.example:443", "example:443"},
      {"api.api.example:443", "api.example:443"},
      {"apiexample:443", "apiexample:443"},
      {"x.api.example", "x.api.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = Make();
    ASSERT_TRUE(flags_->Set("plinthwork_frontend_address", c.address).ok());
    // The API address must stay as configured; the shortening applies only to the frontend
    // address.
    EXPECT_EQ(s->PlinthworkAPIAddr(), c.address);
    EXPECT_EQ(s->PlinthworkFrontendAddr(), c.want);
  }
}

}  // namespace
}  // namespace kelto::cli

namespace kelto::cli {
namespace {

TEST_F(SettingsTest, MakeDefaultConfigDir) {
  fs::remove_all(home_ / ".config");
  auto s = Make();
  ::mode_t old = ::umask(022);
  // The mask is fixed at 022 around this call so that the mode below does not depend on the user's
  // own mask. 022 clears only write bits that 0755 does not have, leaving 0755.
  ASSERT_TRUE(s->MakeDefaultConfigDir().ok());
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "not writable by others";
  EXPECT_EQ(s->DefaultConfigPath(), ConfigDir().string());
  // Again: nothing to do.
  EXPECT_TRUE(s->MakeDefaultConfigDir().ok());

  fs::remove_all(home_ / ".config");
  Write(home_ / ".config", "a file");
  // The same obstacle as for saving credentials, but this call puts its own prefix before the
  // cause. The path comes from the home directory, so the settings built earlier can be reused
  // after the tree was removed.
  errors::Error err = s->MakeDefaultConfigDir();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "making config dir: mkdir " +
                               (home_ / ".config").string() +
                               ": not a directory");
}

}  // namespace
}  // namespace kelto::cli
