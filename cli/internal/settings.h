// `Settings`: the one settings object of the process.
//
// It answers every question a command asks about its configuration: the
// environment, organization and user to act for, the auth token, the worker
// count, the server addresses and the transport security, plus the gRPC
// connections and the authentication context built from them. Values come
// from the layers of config_store.h under the keys below (flag names and
// `KELTO_<KEY>` variables); the auth token, the organization id and the
// user id also come from the credentials file that sign-in writes.
//
// Built once by main before any command exists; only read afterwards,
// except by sign-in and sign-out (credentials) and onboarding (asset id).
// Not thread-safe: worker threads get the values they need, not the object.
#ifndef KELTO_CLI_INTERNAL_SETTINGS_H_
#define KELTO_CLI_INTERNAL_SETTINGS_H_

#include <grpcpp/grpcpp.h>

#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/config_store.h"
#include "rpc/call_context.h"

namespace kelto::cli {

// The settings register their flags on a flag set that the command tree
// owns (see AttachSettings in root.h); they do not run commands.
namespace framework {
class FlagSet;
}  // namespace framework

// Settings keys.
inline constexpr char kConfigFileKey[] = "config_file";
inline constexpr char kFrontendAddressKey[] = "plinthwork_frontend_address";
inline constexpr char kGrpcIntakeAddressKey[] = "grpc_intake_server_address";
inline constexpr char kIntakeAddressKey[] = "intake_server_address";
inline constexpr char kInsecureKey[] = "insecure";
inline constexpr char kPlaintextKey[] = "plaintext";
inline constexpr char kAuthTokenKey[] = "auth_token";
inline constexpr char kOrganizationIdKey[] = "organization_id";
inline constexpr char kEnvironmentIdKey[] = "environment_id";
inline constexpr char kInternalEnvIdKey[] = "internal_env_id";
inline constexpr char kParallelKey[] = "parallel";
inline constexpr char kAssetIdKey[] = "asset_id";

// The credentials file's record.
struct DefaultCredentials {
  std::string auth_token;       // YAML key "auth_token"
  std::string user_id;          // YAML key "user_id"
  std::string organization_id;  // YAML key "organization_id"
};

// A setting that a command needs is missing: "%s required for command, but
// not set" with the key. Find it with errors::As<MissingFlagError>.
class MissingFlagError : public errors::ErrorObject {
 public:
  explicit MissingFlagError(std::string missing_flag)
      : missing_flag_(std::move(missing_flag)) {}
  std::string Message() const override;
  const std::string& missing_flag() const { return missing_flag_; }

 private:
  std::string missing_flag_;
};
errors::Error Missing(std::string key);

// The connection options `DefaultDialOptions` chooses: exactly one
// transport-security setting.
struct DialOptions {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// A call context with the caller's credentials as outgoing metadata, a
// fresh one for each call:
//   auto ctx = auth.NewContext();  rpc::Call(channel, method, *ctx, req);
class CallAuth {
 public:
  CallAuth() = default;
  // Adds one metadata entry to every context made afterwards.
  void Add(std::string key, std::string value);
  // A new call context carrying the entries.
  std::unique_ptr<rpc::CallContext> NewContext() const;
  // The entries, in order of adding.
  const std::vector<std::pair<std::string, std::string>>& metadata() const {
    return metadata_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> metadata_;
};

class Settings {
 public:
  // Finds the home directory (HOME) and builds the settings from it; a
  // missing home directory is a warning and leaves it empty.
  static std::unique_ptr<Settings> NewSettings(std::ostream& warn = std::cerr);
  // Reads the credentials file and binds the KELTO_ variables. Never fails:
  // problems become "WARN: " lines on `warn`, which must outlive the
  // settings.
  static std::unique_ptr<Settings> NewSettingsFromPath(
      std::string home_dir, std::ostream& warn = std::cerr);

  // Reads the configuration file, once (later calls do nothing): the file
  // that `config_file` names (the flag, then KELTO_CONFIG_FILE), else the
  // first regular file kelto.<type> of the configuration directory, in the
  // order of ConfigTypes(). Call after the command line is parsed, so that
  // the flag counts. Never fails: problems become "WARN: " lines.
  void LoadConfigFile();

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The configuration directory: HOME/.config/kelto (or .config/kelto below
  // the working directory without a home directory).
  std::string DefaultConfigPath() const;
  const std::string& credentials_path() const { return creds_path_; }
  const DefaultCredentials& credentials() const { return creds_; }
  const std::string& home_dir() const { return home_dir_; }

  // Registers the eleven persistent flags on `fs` (the root command's
  // persistent flags) and binds each to the key of the same name.
  void AddFlags(framework::FlagSet& fs);

  // The key's value as text when the key is set (a flag default does not
  // count), else nullopt.
  std::optional<std::string> GetString(std::string_view key) const;
  // `config_file` when set, else empty.
  std::string GetConfigFile() const;
  // `parallel` (its default counts); fails with "parallel needs to be a
  // positive number, but was set to %v" when it is 0 or less.
  errors::Result<int> GetParallel() const;
  bool IsPlaintext() const;
  bool IsInsecure() const;
  // "http" with plaintext, else "https".
  std::string GetScheme() const;
  // `environment_id` when set (possibly empty); else the MissingFlagError.
  errors::Result<std::string> GetEnvironmentID() const;
  // The credentials file's user id; else "Missing user id - Run \"kelto
  // auth login\" to fix".
  errors::Result<std::string> GetUserID() const;
  // The configured value, else the credentials file's; else the
  // MissingFlagError (wrapped, with the login hint). Warns on the warning
  // stream, at every call, when a stored value is overridden.
  errors::Result<std::string> GetOrganizationID() const;
  errors::Result<std::string> GetAuthToken() const;

  // Credentials writers: update the record, then save it.
  errors::Error SetDefaultAuthToken(const std::string& auth_token);
  errors::Error SetDefaultCredentials(const std::string& auth_token,
                                      const std::string& user_id,
                                      const std::string& org_id);

  // Addresses: the frontend as configured, the frontend without one leading
  // "api.", the gRPC intake address and the HTTP intake base URL.
  std::string PlinthworkAPIAddr() const;
  std::string PlinthworkFrontendAddr() const;
  std::string GRPCIntakeAddr() const;
  std::string HTTPIntakeServerBase() const;

  // The transport security: plaintext, TLS without verification
  // (insecure), or TLS against the system trust store; fails with "failed
  // to read SystemCertPool: %w" when the store cannot be read.
  errors::Result<DialOptions> DefaultDialOptions() const;
  // A channel to `server_address` with those options; it connects lazily,
  // so an unreachable server shows up as the first call's status. Fails
  // with "grpc.Dial(%s, %v, %v): %v" (address, insecure, plaintext, cause).
  // `max_receive_message_size` < 0 lifts the receive limit (for commands
  // that receive large messages); 0 keeps gRPC's default.
  errors::Result<std::shared_ptr<grpc::Channel>> Conn(
      const std::string& server_address,
      int max_receive_message_size = 0) const;
  errors::Result<std::shared_ptr<grpc::Channel>> PlinthworkConn(
      int max_receive_message_size = 0) const;
  errors::Result<std::shared_ptr<grpc::Channel>> GRPCIntakeConn(
      int max_receive_message_size = 0) const;
  // The caller's credentials for calls: "authorization" (always),
  // "user-id" and "organization-id" (when known). Fails only without an
  // auth token, with GetAuthToken's error.
  errors::Result<CallAuth> AuthContext() const;

  // Configuration printing (print_config.cc).
  // Writes the effective configuration (never the auth token) to `w` in
  // `config_type` ("yaml", "json", ...).
  errors::Error PrintConfig(std::ostream& w,
                            const std::string& config_type) const;
  // Sets `asset_id` in the in-process layer.
  void SetAssetID(const std::string& id);
  // Creates the configuration directory (0755) and hides its parent.
  errors::Error MakeDefaultConfigDir() const;

  // The store, for tests and printing.
  const ConfigStore& store() const { return store_; }

 private:
  Settings(std::string home_dir, std::ostream& warn);
  errors::Error SaveCredentials() const;
  errors::Result<std::string> Credential(const char* key,
                                         const std::string& stored,
                                         const char* warning) const;
  // The system's trusted roots, failing as `DefaultDialOptions` says;
  // none for plaintext or TLS without verification, which read no store.
  errors::Result<std::string> TrustedRoots() const;
  // The options of `DefaultDialOptions`, with the roots that verified TLS
  // trusts.
  DialOptions DialOptionsWith(std::string roots) const;

  ConfigStore store_;
  DefaultCredentials creds_;
  std::string creds_path_;
  std::string home_dir_;
  std::ostream* warn_;
  bool config_loaded_ = false;
};

// The number of processors this process may run on.
int ProcessorCount();

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_SETTINGS_H_
