/*
 * Answers what the commands need to know about addresses, credentials and workers. The values come
 * from a store that combines flags, KELTO_ environment variables and a configuration file, and
 * from a credentials file that is read while the object is built. The expected order is to build
 * the object, call AddFlags, parse the command line, call LoadConfigFile and then use the getters.
 * For the auth token and the organization, a configured value goes before the stored one. Trouble
 * with reading either file is a warning on the given stream and does not stop the program.
 */
#include "cli/internal/settings.h"

#include <sched.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/errors/os_error.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/files.h"
#include "cli/internal/framework/flag.h"

#ifndef KELTO_DEFAULT_FRONTEND_ADDR
// A build may define this and the two addresses below itself; they serve as the defaults of the
// address flags in AddFlags.
#define KELTO_DEFAULT_FRONTEND_ADDR "api.kelto.example:443"
#endif
#ifndef KELTO_DEFAULT_GRPC_INTAKE_ADDR
#define KELTO_DEFAULT_GRPC_INTAKE_ADDR "intake.kelto.example:443"
#endif
#ifndef KELTO_DEFAULT_INTAKE_ADDR
// Unlike the gRPC address above, this one carries its scheme, since it is the base of HTTP
// requests.
#define KELTO_DEFAULT_INTAKE_ADDR "https://intake.kelto.example:443"
#endif

namespace kelto::cli {
namespace {

// Joins path elements with "/" and drops empty ones ("" + ".config" gives
// ".config").
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // The separator is added only where none is present, so "/" and ".config" give "/.config" and
    // "/home/a/" and ".config" give "/home/a/.config".
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// Credential fills the placeholder with the error from Missing. For the key auth_token the text
// becomes: auth_token required for command, but not set - Run "kelto auth login" to fix.
constexpr char kLoginHint[] = "{} - Run \"kelto auth login\" to fix";

constexpr char kOrganizationWarning[] =
    "WARN: An organization ID was programmatically set, likely with \"kelto "
    "auth login\", but is not being used in favor of the configured one "
    "(config file, KELTO_ORGANIZATION_ID env var, or --organization_id "
    "flag).\nTo fix this, either remove the organization_id from your config "
    "file or unset KELTO_ORGANIZATION_ID.";

constexpr char kAuthTokenWarning[] =
    "WARN: An auth token was programmatically set, likely with \"kelto auth "
    "login\", but is not being used in favor of the configured one (config "
    "file, KELTO_AUTH_TOKEN env var, or --auth_token flag).\nTo fix this, "
    "either remove the auth_token from your config file or unset "
    "KELTO_AUTH_TOKEN. Alternatively, you can run \"kelto auth logout\" to "
    "get rid of this warning.";

// Decodes the credentials file's YAML; fields that do not decode stay
// empty and the first problem is returned.
errors::Error DecodeCredentials(const std::string& text,
                                DefaultCredentials& creds) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser's marks count from zero, while people and editors count lines and columns from
    // one.
    return errors::Errorf("line {}, column {}: {}", e.mark.line + 1,
                          e.mark.column + 1, e.msg);
  }
  RETURN_IF_ERROR(internal::CheckYamlQuotes(text));
  // An empty file, or one with only comments, is valid and leaves all the fields empty.
  if (!root.IsDefined() || root.IsNull()) return errors::OK();
  if (!root.IsMap()) {
    return errors::New(
        "expected a mapping of auth_token, user_id and "
        "organization_id");
  }
  errors::Error first;
  auto field = [&](const char* key, std::string& out) {
    YAML::Node node = root[key];
    // A key that is absent or null is no problem; its field just stays empty.
    if (!node.IsDefined() || node.IsNull()) return;
    if (!node.IsScalar()) {
      // Only the first problem is kept, but decoding goes on. If user_id is a list,
      // organization_id is still loaded and the error names user_id.
      if (first.ok()) {
        first = errors::Errorf("line {}: {} is not a text",
                               node.Mark().line + 1, key);
      }
      return;
    }
    // The scalar's text is taken as it stands, without conversion to a number, so an ID written as
    // 0012 keeps its zeros.
    out = node.Scalar();
  };
  field("auth_token", creds.auth_token);
  field("user_id", creds.user_id);
  field("organization_id", creds.organization_id);
  return first;
}

}  // namespace

std::string MissingFlagError::Message() const {
  return missing_flag_ + " required for command, but not set";
}

errors::Error Missing(std::string key) {
  return errors::Error(std::make_shared<MissingFlagError>(std::move(key)));
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on, not those of the machine:
  // pinned to 2 of 16, it gets 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  // The library may return 0 when it cannot tell. The result must be at least 1, because it is the
  // default of the parallel flag and GetParallel rejects anything lower.
  return n > 0 ? static_cast<int>(n) : 1;
}

Settings::Settings(std::string home_dir, std::ostream& warn)
    : home_dir_(std::move(home_dir)), warn_(&warn) {}

std::unique_ptr<Settings> Settings::NewSettings(std::ostream& warn) {
  const char* home = std::getenv("HOME");
  std::string home_dir;
  // An empty HOME is treated like an unset one: a warning, and an empty home directory from there
  // on.
  if (home == nullptr || home[0] == '\0') {
    warn << "WARN: Could not find home directory. os.UserHomeDir(): $HOME is "
            "not defined\n";
  } else {
    home_dir = home;
  }
  return NewSettingsFromPath(home_dir, warn);
}

std::unique_ptr<Settings> Settings::NewSettingsFromPath(std::string home_dir,
                                                        std::ostream& warn) {
  std::unique_ptr<Settings> s(new Settings(std::move(home_dir), warn));
  s->creds_path_ = JoinPath({s->DefaultConfigPath(), "credentials.yaml"});

  errors::Result<std::string> text = ReadWholeFile(s->creds_path_);
  if (!text.ok()) {
    // A missing file is the normal state before the first login, so only other read failures are
    // worth a warning.
    if (!errors::IsNotExist(text.error())) {
      warn << "WARN: Could not read credentials file: "
           << text.error().Message() << "\n";
    }
  } else if (errors::Error err = DecodeCredentials(*text, s->creds_);
             !err.ok()) {
    warn << "WARN: Could not parse credentials file: " << err.Message() << "\n";
  }

  s->store_.SetEnvPrefix("kelto");
  return s;
}

void Settings::LoadConfigFile() {
  if (config_loaded_) return;
  // Set before the reading, so that a file that fails is neither tried again nor warned about
  // twice.
  config_loaded_ = true;
  // The configuration file: the one `config_file` names (the flag, then
  // KELTO_CONFIG_FILE), else the first regular file kelto.<type> in the
  // configuration directory.
  std::string config_file = GetConfigFile();
  // Without a home directory the default path would be relative to the working directory, so the
  // search is left out. A file named explicitly skips the search altogether.
  if (config_file.empty() && !home_dir_.empty()) {
    for (const std::string& type : ConfigTypes()) {
      std::string candidate = JoinPath({DefaultConfigPath(), "kelto." + type});
      struct stat st;
      // stat follows symbolic links, so a link to a regular file counts, while a directory called
      // kelto.yaml is passed over and the next type is tried.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        config_file = candidate;
        break;
      }
    }
  }
  if (!config_file.empty()) {
    // A file that cannot be read only causes a warning; the command goes on with its flags, the
    // environment and the defaults.
    if (errors::Error err = store_.ReadFile(config_file); !err.ok()) {
      *warn_ << "WARN: Could not read config file. Error: " << err.Message()
             << "\n";
    }
  }
}

std::string Settings::DefaultConfigPath() const {
  return JoinPath({home_dir_, ".config", "kelto"});
}

void Settings::AddFlags(framework::FlagSet& fs) {
  // Each of these helpers registers the flag first and binds it second, because Lookup can find
  // only a flag that is already in the set. A flag registered without the binding would be parsed,
  // but the getters would not see it.
  auto bind_string = [&](const char* name, const std::string& def,
                         const char* help) {
    fs.String(name, "", def, help);
    store_.BindFlag(name, fs.Lookup(name));
  };
  auto bind_bool = [&](const char* name, bool def, const char* help) {
    fs.Bool(name, "", def, help);
    store_.BindFlag(name, fs.Lookup(name));
  };
  auto bind_int = [&](const char* name, const char* shorthand, int64_t def,
                      const char* help) {
    fs.Int(name, shorthand, def, help);
    store_.BindFlag(name, fs.Lookup(name));
  };
  bind_string(kConfigFileKey, "",
              "config file to use (default ~/.config/kelto/kelto.yaml)");
  bind_string(kFrontendAddressKey, KELTO_DEFAULT_FRONTEND_ADDR,
              "address of plinthwork frontend server");
  bind_string(kGrpcIntakeAddressKey, KELTO_DEFAULT_GRPC_INTAKE_ADDR,
              "address of the intakeFlag GRPC server");
  bind_string(kIntakeAddressKey, KELTO_DEFAULT_INTAKE_ADDR,
              "address of the intakeFlag HTTP server");
  bind_bool(kInsecureKey, false,
            "skip server certificate and domain verification. (NOT SECURE!)");
  bind_bool(kPlaintextKey, false,
            "Use plain-text HTTP/2 when connecting to server (no TLS).");
  bind_string(kAuthTokenKey, "", "authentication token");
  bind_string(kOrganizationIdKey, "", "organization to interact with");
  bind_string(kEnvironmentIdKey, "", "environment to interact with");
  bind_int(kInternalEnvIdKey, "e", 0,
           "internal int64 environmentID to interact with");
  bind_int(kParallelKey, "p", ProcessorCount(),
           "number of concurrent workers to use");
}

// Keeps a key that is not set (no value) apart from one set to nothing (empty text).
// GetEnvironmentID fails, and Credential turns to the stored value, only in the first case.
std::optional<std::string> Settings::GetString(std::string_view key) const {
  if (!store_.IsSet(key)) return std::nullopt;
  std::optional<ConfigValue> v = store_.Get(key);
  return v ? ToText(*v) : std::string();
}

std::string Settings::GetConfigFile() const {
  return GetString(kConfigFileKey).value_or("");
}

errors::Result<int> Settings::GetParallel() const {
  std::optional<ConfigValue> v = store_.Get(kParallelKey);
  // A missing value counts as 0 and is refused by the check below like any other number that is
  // not positive.
  int64_t n = v ? ToInt(*v) : 0;
  if (n <= 0) {
    return errors::Errorf("{} needs to be a positive number, but was set to {}",
                          kParallelKey, n);
  }
  // Larger numbers are capped before the cast: 3000000000 becomes 2147483647, where a plain cast
  // to int would give a negative count.
  if (n > std::numeric_limits<int>::max()) n = std::numeric_limits<int>::max();
  return static_cast<int>(n);
}

bool Settings::IsPlaintext() const {
  std::optional<ConfigValue> v = store_.Get(kPlaintextKey);
  return v && ToBool(*v);
}

bool Settings::IsInsecure() const {
  std::optional<ConfigValue> v = store_.Get(kInsecureKey);
  return v && ToBool(*v);
}

// Only the plaintext setting changes the scheme. The insecure setting still gives "https", as it
// drops the certificate check and not TLS.
std::string Settings::GetScheme() const {
  return IsPlaintext() ? "http" : "https";
}

errors::Result<std::string> Settings::GetEnvironmentID() const {
  std::optional<std::string> v = GetString(kEnvironmentIdKey);
  if (!v) return Missing(kEnvironmentIdKey);
  return *v;
}

// The user ID comes from the credentials file alone; AddFlags offers no flag for it.
errors::Result<std::string> Settings::GetUserID() const {
  if (creds_.user_id.empty()) {
    return errors::New("Missing user id - Run \"kelto auth login\" to fix");
  }
  return creds_.user_id;
}

// Picks between the configured value of `key` and the `stored` one from the credentials file; it
// fails with the login hint only when neither exists.
errors::Result<std::string> Settings::Credential(const char* key,
                                                 const std::string& stored,
                                                 const char* warning) const {
  std::optional<std::string> configured = GetString(key);
  if (!configured && stored.empty()) {
    return errors::Errorf(kLoginHint, errors::W(Missing(key)));
  }
  // The test is for presence and not for content, so a value configured as empty text still goes
  // before the stored one.
  std::string result = configured ? *configured : stored;
  // Stored "a" with configured "b" returns "b" and warns; equal values, or nothing stored, stay
  // silent. The warning is written on each call that finds a difference.
  if (!stored.empty() && result != stored) *warn_ << warning << "\n";
  return result;
}

errors::Result<std::string> Settings::GetOrganizationID() const {
  return Credential(kOrganizationIdKey, creds_.organization_id,
                    kOrganizationWarning);
}

errors::Result<std::string> Settings::GetAuthToken() const {
  return Credential(kAuthTokenKey, creds_.auth_token, kAuthTokenWarning);
}

// Replaces the token alone; the user and organization IDs loaded at the start are kept and saved
// along with it. The new token is in memory before the save, so it stays in use for this run even
// if the save fails.
errors::Error Settings::SetDefaultAuthToken(const std::string& auth_token) {
  creds_.auth_token = auth_token;
  return SaveCredentials();
}

errors::Error Settings::SetDefaultCredentials(const std::string& auth_token,
                                              const std::string& user_id,
                                              const std::string& org_id) {
  creds_.auth_token = auth_token;
  creds_.user_id = user_id;
  creds_.organization_id = org_id;
  return SaveCredentials();
}

std::string Settings::PlinthworkAPIAddr() const {
  std::optional<ConfigValue> v = store_.Get(kFrontendAddressKey);
  return v ? ToText(*v) : "";
}

std::string Settings::PlinthworkFrontendAddr() const {
  std::string addr = PlinthworkAPIAddr();
  // Matches only at the very start: "api.kelto.example:443" becomes "kelto.example:443", while
  // "my.api.example:443" is returned unchanged.
  if (addr.rfind("api.", 0) == 0) addr.erase(0, 4);
  return addr;
}

std::string Settings::GRPCIntakeAddr() const {
  std::optional<ConfigValue> v = store_.Get(kGrpcIntakeAddressKey);
  return v ? ToText(*v) : "";
}

std::string Settings::HTTPIntakeServerBase() const {
  std::optional<ConfigValue> v = store_.Get(kIntakeAddressKey);
  return v ? ToText(*v) : "";
}

// AddFlags binds no flag to this key, so a command that knows the asset puts it into the store
// here.
void Settings::SetAssetID(const std::string& id) {
  store_.Set(kAssetIdKey, ConfigValue::String(id));
}

}  // namespace kelto::cli
