// The layered configuration store behind `Settings`.
//
// A key's value comes from the first of these layers that has one:
//   1. a value set in-process (`Set`);
//   2. a bound flag that was given on the command line;
//   3. the key's environment variable (prefix + "_" + upper-cased key),
//      looked up at each read, when it exists and is not empty;
//   4. the configuration file read by `ReadFile`;
//   5. a bound flag's default.
// A key is "set" when layers 1 to 4 give it a value.
#ifndef KELTO_CLI_INTERNAL_CONFIG_STORE_H_
#define KELTO_CLI_INTERNAL_CONFIG_STORE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/config_value.h"

namespace kelto::cli {

// The store only reads the flags bound to it, through pointers, so that
// its users need not see the command framework.
namespace framework {
class Flag;
}  // namespace framework

class ConfigStore {
 public:
  // Environment lookup: every key reads the variable named by the upper-
  // cased prefix, "_" and the upper-cased key. Off until a prefix is set.
  void SetEnvPrefix(std::string prefix);

  // Binds `key` to `flag` (layers 2 and 5). The flag must outlive the store.
  void BindFlag(const std::string& key, const framework::Flag* flag);

  // Sets `key` in the in-process layer.
  void Set(const std::string& key, ConfigValue value);

  // The key's value from the first layer that has one.
  std::optional<ConfigValue> Get(std::string_view key) const;
  // Whether layers 1 to 4 give the key a value.
  bool IsSet(std::string_view key) const;

  // Reads the configuration file at `path` in the type its extension names
  // (the text after the last "." of the file name). Fails with
  // "Unsupported Config Type %q" before reading for another extension, with
  // ReadWholeFile's error when the file cannot be read (only a regular file
  // of at most 16 MiB is), and with the reader's "While parsing config:
  // <path>: ..." error. On failure no file values are kept.
  errors::Error ReadFile(const std::string& path);

  // The file values (layer 4), for tests.
  const ConfigValue& file_values() const { return file_; }

 private:
  std::optional<ConfigValue> Lookup(std::string_view key, bool defaults) const;

  std::string env_prefix_;
  std::map<std::string, ConfigValue, std::less<>> overrides_;
  std::map<std::string, const framework::Flag*, std::less<>> flags_;
  ConfigValue file_ = ConfigValue::Map({}, {});
};

// A flag's value with the flag's type: text, truth value or integer.
ConfigValue FlagConfigValue(const framework::Flag& flag, bool use_default);

// The type a configuration file's name gives: the text after the last "."
// of its last path element, or empty.
std::string ConfigTypeOf(std::string_view path);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CONFIG_STORE_H_
