/*
 * Resolves a configuration key by trying its sources in a fixed order and stopping at the first
 * that has a value. The setters only record overrides, flag pointers and the prefix; nothing is
 * merged up front, so flags and the environment are consulted on each lookup. Get and IsSet share
 * one search and differ only in whether a flag's default counts.
 */
#include "cli/internal/config_store.h"

#include <cstdlib>
#include <variant>

#include "base/text/strutils/fold.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/files.h"
#include "cli/internal/framework/flag.h"

namespace kelto::cli {

ConfigValue FlagConfigValue(const framework::Flag& flag, bool use_default) {
  const framework::FlagValue& v =
      use_default ? flag.default_value() : flag.value();
  switch (flag.kind()) {
    case framework::FlagKind::kString:
      return ConfigValue::String(std::get<std::string>(v));
    case framework::FlagKind::kBool:
      return ConfigValue::Bool(std::get<bool>(v));
    case framework::FlagKind::kInt:
    // Both integer kinds are read as int64_t; std::get throws if the variant holds another type.
    case framework::FlagKind::kInt64:
      return ConfigValue::Int(std::get<int64_t>(v));
    case framework::FlagKind::kDuration:
      return ConfigValue::String(use_default ? flag.DefaultString()
                                             : flag.ValueString());
  }
  return ConfigValue();
}

std::string ConfigTypeOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only after the last slash ignores dots in directories: "conf.d/app" gives "", while
  // ".env" gives "env".
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot + 1));
}

void ConfigStore::SetEnvPrefix(std::string prefix) {
  env_prefix_ = std::move(prefix);
}

void ConfigStore::BindFlag(const std::string& key,
                           const framework::Flag* flag) {
  flags_[strutils::ToLowerAscii(key)] = flag;
}

void ConfigStore::Set(const std::string& key, ConfigValue value) {
  overrides_[strutils::ToLowerAscii(key)] = std::move(value);
}

std::optional<ConfigValue> ConfigStore::Lookup(std::string_view key,
                                               bool defaults) const {
  const std::string k = strutils::ToLowerAscii(key);
  if (auto it = overrides_.find(k); it != overrides_.end()) return it->second;
  auto flag = flags_.find(k);
  // An unchanged flag is passed over here, but the iterator is kept for the default step at the
  // end.
  if (flag != flags_.end() && flag->second->changed()) {
    return FlagConfigValue(*flag->second, false);
  }
  if (!env_prefix_.empty()) {
    std::string name =
        strutils::ToUpperAscii(env_prefix_) + "_" + strutils::ToUpperAscii(k);
    const char* env = std::getenv(name.c_str());
    // Environment values stay text, even when the key's flag is an integer or truth value.
    if (env != nullptr && env[0] != '\0') return ConfigValue::String(env);
  }
  for (size_t i = 0; i < file_.keys().size(); ++i) {
    // Compares whole top-level keys, so "a.b" does not descend into a mapping "a".
    if (file_.keys()[i] == k) return file_.items()[i];
  }
  if (defaults && flag != flags_.end()) {
    return FlagConfigValue(*flag->second, true);
  }
  return std::nullopt;
}

std::optional<ConfigValue> ConfigStore::Get(std::string_view key) const {
  return Lookup(key, true);
}

bool ConfigStore::IsSet(std::string_view key) const {
  return Lookup(key, false).has_value();
}

errors::Error ConfigStore::ReadFile(const std::string& path) {
  const std::string type = ConfigTypeOf(path);
  if (!IsSupportedConfigType(type)) return UnsupportedConfigType(type);
  ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  ASSIGN_OR_RETURN(ConfigValue values, ParseConfig(type, text, path));
  // Reached only after reading and parsing succeed; replaces the earlier file's values rather than
  // merging.
  file_ = std::move(values);
  return errors::OK();
}

}  // namespace kelto::cli
