// The readers of configuration files: json, yaml and toml through their
// libraries, and the dispatch by type.
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"
#include "cli/internal/framework/flag.h"

namespace kelto::cli {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return s;
}

// Lower-cases the keys of every mapping; on duplicate keys the later one
// wins.
ConfigValue Insensitive(const ConfigValue& v) {
  if (v.kind() == ConfigValue::Kind::kList) {
    std::vector<ConfigValue> items;
    for (const ConfigValue& item : v.items())
      items.push_back(Insensitive(item));
    return ConfigValue::List(std::move(items));
  }
  if (v.kind() != ConfigValue::Kind::kMap) return v;
  std::vector<std::string> keys;
  std::vector<ConfigValue> items;
  for (size_t i = 0; i < v.keys().size(); ++i) {
    std::string key = Lower(v.keys()[i]);
    ConfigValue item = Insensitive(v.items()[i]);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      items[static_cast<size_t>(it - keys.begin())] = std::move(item);
    } else {
      keys.push_back(std::move(key));
      items.push_back(std::move(item));
    }
  }
  return ConfigValue::Map(std::move(keys), std::move(items));
}

// JSON: numbers are floating point, whatever their text.
ConfigValue FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return ConfigValue::String(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return ConfigValue::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return ConfigValue::Float(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<ConfigValue> items;
      for (const auto& e : j) items.push_back(FromJson(e));
      return ConfigValue::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> keys;
      std::vector<ConfigValue> items;
      for (const auto& [k, e] : j.items()) {
        keys.push_back(k);
        items.push_back(FromJson(e));
      }
      return ConfigValue::Map(std::move(keys), std::move(items));
    }
    default:
      return ConfigValue();
  }
}

errors::Result<ConfigValue> ParseJson(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again for the position of the fault; the second parse throws
    // only inside this function.
    try {
      nlohmann::json again = nlohmann::json::parse(text);
      (void)again;
    } catch (const nlohmann::json::parse_error& e) {
      std::string what = e.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (size_t pos = what.find("] "); pos != std::string::npos) {
        what = what.substr(pos + 2);
      }
      return errors::New(what);
    }
    return errors::New("invalid JSON");
  }
  if (!j.is_object()) {
    return errors::Errorf("expected a JSON object at the top, found {}",
                          j.type_name());
  }
  return FromJson(j);
}

std::string YamlPosition(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

errors::Result<ConfigValue> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return ConfigValue();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      if (tag == "?") return internal::ResolvePlainYamlScalar(text);
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        return ConfigValue::String(text);
      }
      ConfigValue resolved = internal::ResolvePlainYamlScalar(text);
      auto want = [&](ConfigValue::Kind k) { return resolved.kind() == k; };
      if ((tag == "tag:yaml.org,2002:int" && want(ConfigValue::Kind::kInt)) ||
          (tag == "tag:yaml.org,2002:bool" && want(ConfigValue::Kind::kBool)) ||
          (tag == "tag:yaml.org,2002:null" && want(ConfigValue::Kind::kNull))) {
        return resolved;
      }
      if (tag == "tag:yaml.org,2002:float") {
        if (want(ConfigValue::Kind::kFloat)) return resolved;
        if (want(ConfigValue::Kind::kInt)) {
          return ConfigValue::Float(static_cast<double>(resolved.int_value()));
        }
      }
      return errors::Errorf("{}: cannot decode {} as {}",
                            YamlPosition(node.Mark()), strutils::Quote(text),
                            tag);
    }
    case YAML::NodeType::Sequence: {
      std::vector<ConfigValue> items;
      for (const YAML::Node& e : node) {
        ASSIGN_OR_RETURN(ConfigValue item, FromYaml(e));
        items.push_back(std::move(item));
      }
      return ConfigValue::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      std::vector<std::string> keys;
      std::vector<ConfigValue> items;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return errors::Errorf("{}: a mapping key must be a scalar",
                                YamlPosition(kv.first.Mark()));
        }
        std::string key = kv.first.Scalar();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          return errors::Errorf("{}: mapping key {} already defined",
                                YamlPosition(kv.first.Mark()),
                                strutils::Quote(key));
        }
        ASSIGN_OR_RETURN(ConfigValue item, FromYaml(kv.second));
        keys.push_back(std::move(key));
        items.push_back(std::move(item));
      }
      return ConfigValue::Map(std::move(keys), std::move(items));
    }
  }
  return ConfigValue();
}

errors::Result<ConfigValue> ParseYaml(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return errors::Errorf("{}: {}", YamlPosition(e.mark), e.msg);
  }
  if (!root.IsDefined() || root.IsNull()) return ConfigValue::Map({}, {});
  if (!root.IsMap()) {
    return errors::Errorf("{}: expected a mapping at the top of the file",
                          YamlPosition(root.Mark()));
  }
  return FromYaml(root);
}

ConfigValue FromToml(const toml::node& node) {
  if (const auto* s = node.as_string()) return ConfigValue::String(s->get());
  if (const auto* i = node.as_integer()) return ConfigValue::Int64(i->get());
  if (const auto* f = node.as_floating_point()) {
    return ConfigValue::Float(f->get());
  }
  if (const auto* b = node.as_boolean()) return ConfigValue::Bool(b->get());
  if (const auto* a = node.as_array()) {
    std::vector<ConfigValue> items;
    for (const toml::node& e : *a) items.push_back(FromToml(e));
    return ConfigValue::List(std::move(items));
  }
  if (const auto* t = node.as_table()) {
    std::vector<std::string> keys;
    std::vector<ConfigValue> items;
    for (const auto& [k, e] : *t) {
      keys.emplace_back(k.str());
      items.push_back(FromToml(e));
    }
    return ConfigValue::Map(std::move(keys), std::move(items));
  }
  // Dates and times keep their TOML text.
  std::ostringstream out;
  if (const auto* d = node.as_date()) out << d->get();
  if (const auto* t = node.as_time()) out << t->get();
  if (const auto* dt = node.as_date_time()) out << dt->get();
  return ConfigValue::String(out.str());
}

errors::Result<ConfigValue> ParseToml(const std::string& text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& e) {
    return errors::Errorf("line {}, column {}: {}", e.source().begin.line,
                          e.source().begin.column, e.description());
  }
}

}  // namespace

namespace internal {

ConfigValue ResolvePlainYamlScalar(const std::string& text) {
  static const char* kNull[] = {"", "~", "null", "Null", "NULL"};
  for (const char* n : kNull) {
    if (text == n) return ConfigValue();
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    return ConfigValue::Bool(true);
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return ConfigValue::Bool(false);
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return ConfigValue::Float(std::numeric_limits<double>::quiet_NaN());
  }
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == inf) {
      return ConfigValue::Float(std::numeric_limits<double>::infinity());
    }
  }
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == inf) {
      return ConfigValue::Float(-std::numeric_limits<double>::infinity());
    }
  }
  char first = text[0];
  if (!((first >= '0' && first <= '9') || first == '-' || first == '+' ||
        first == '.')) {
    return ConfigValue::String(text);
  }
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (errors::Result<int64_t> i = framework::ParseInt(plain); i.ok()) {
    return ConfigValue::Int(*i);
  }
  // Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t p = 0;
  auto digits = [&] {
    size_t start = p;
    while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') ++p;
    return p - start;
  };
  if (p < plain.size() && (plain[p] == '-' || plain[p] == '+')) ++p;
  bool ok = false;
  if (p < plain.size() && plain[p] == '.') {
    ++p;
    ok = digits() > 0;
  } else if (digits() > 0) {
    ok = true;
    if (p < plain.size() && plain[p] == '.') {
      ++p;
      digits();
    }
  }
  if (ok && p < plain.size() && (plain[p] == 'e' || plain[p] == 'E')) {
    ++p;
    if (p < plain.size() && (plain[p] == '-' || plain[p] == '+')) ++p;
    ok = digits() > 0;
  }
  if (ok && p == plain.size()) {
    return ConfigValue::Float(std::strtod(plain.c_str(), nullptr));
  }
  return ConfigValue::String(text);
}

}  // namespace internal

const std::vector<std::string>& ConfigTypes() {
  static const std::vector<std::string> kTypes = {
      "json", "toml", "yaml",   "yml",    "properties", "props",
      "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  return kTypes;
}

bool IsSupportedConfigType(std::string_view type) {
  const auto& types = ConfigTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

errors::Error UnsupportedConfigType(std::string_view type) {
  return errors::Errorf("Unsupported Config Type {}", strutils::Quote(type));
}

errors::Result<ConfigValue> ParseConfig(std::string_view type,
                                        const std::string& text) {
  errors::Result<ConfigValue> parsed = errors::New("");
  if (type == "json") {
    parsed = ParseJson(text);
  } else if (type == "toml") {
    parsed = ParseToml(text);
  } else if (type == "yaml" || type == "yml") {
    parsed = ParseYaml(text);
  } else if (type == "properties" || type == "props" || type == "prop") {
    parsed = internal::ParseProperties(text);
  } else if (type == "hcl" || type == "tfvars") {
    parsed = internal::ParseHcl(text);
  } else if (type == "dotenv" || type == "env") {
    parsed = internal::ParseDotenv(text);
  } else if (type == "ini") {
    parsed = internal::ParseIni(text);
  } else {
    return UnsupportedConfigType(type);
  }
  if (!parsed.ok()) {
    return errors::Errorf("While parsing config: {}", parsed.error());
  }
  return Insensitive(*parsed);
}

}  // namespace kelto::cli
