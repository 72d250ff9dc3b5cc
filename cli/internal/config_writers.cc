// The writers of configuration files, one per type; every writer emits the
// keys of the mapping sorted by name.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/text/strutils/fold.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"

namespace kelto::cli {
namespace {

std::vector<size_t> SortedOrder(const ConfigValue& map) {
  std::vector<size_t> order(map.keys().size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return map.keys()[a] < map.keys()[b]; });
  return order;
}

// A double-quoted text with JSON-style escapes (also valid in YAML, TOML
// and HCL): the JSON writer's own, so that a text reads alike in every
// type.
std::string DoubleQuoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false,
                                nlohmann::json::error_handler_t::replace);
}

// Whether a plain YAML scalar `s` would read back as something other than
// this text, or cannot be written plain at all.
bool YamlNeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  if (internal::ResolvePlainYamlScalar(s).kind() !=
      ConfigValue::Kind::kString) {
    return true;
  }
  // Words that other YAML readers take as truth values or null.
  static const char* kWords[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                 "N",  "no",  "No",  "NO",  "on",  "On",
                                 "ON", "off", "Off", "OFF", "<<",  "="};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  if (s.front() == ' ' || s.back() == ' ') return true;
  static const std::string kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string::npos) {
    // "-", "?" and ":" may start a plain scalar when a letter follows.
    bool safe = (s.front() == '-' || s.front() == '?' || s.front() == ':') &&
                s.size() > 1 && s[1] != ' ';
    if (!safe) return true;
  }
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) {
    return true;
  }
  if (s.back() == ':') return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string YamlValue(const ConfigValue& v, int indent);

std::string YamlMapping(const ConfigValue& map, int indent) {
  std::string out;
  std::string pad(static_cast<size_t>(indent), ' ');
  for (size_t i : SortedOrder(map)) {
    const ConfigValue& item = map.items()[i];
    out += pad + YamlScalar(map.keys()[i]) + ":";
    if ((item.kind() == ConfigValue::Kind::kMap ||
         item.kind() == ConfigValue::Kind::kList) &&
        !item.items().empty()) {
      out += "\n" + YamlValue(item, indent + 4);
    } else {
      out += " " + YamlValue(item, indent + 4) + "\n";
    }
  }
  return out;
}

std::string YamlValue(const ConfigValue& v, int indent) {
  switch (v.kind()) {
    case ConfigValue::Kind::kNull:
      return "null";
    case ConfigValue::Kind::kString:
      return YamlScalar(v.string_value());
    case ConfigValue::Kind::kFloat: {
      std::string t = ToText(v);
      if (t == "NaN") return ".nan";
      if (t == "+Inf") return ".inf";
      if (t == "-Inf") return "-.inf";
      return t;
    }
    case ConfigValue::Kind::kList: {
      if (v.items().empty()) return "[]";
      std::string out;
      std::string pad(static_cast<size_t>(indent - 4), ' ');
      for (const ConfigValue& item : v.items()) {
        if (item.kind() == ConfigValue::Kind::kMap && !item.items().empty()) {
          std::string inner = YamlMapping(item, indent - 2);
          out += pad + "- " + inner.substr(static_cast<size_t>(indent - 2));
        } else {
          out += pad + "- " + YamlValue(item, indent + 2) + "\n";
        }
      }
      return out;
    }
    case ConfigValue::Kind::kMap:
      if (v.items().empty()) return "{}";
      return YamlMapping(v, indent - 4);
    default:
      return ToText(v);
  }
}

nlohmann::ordered_json ToJson(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kString:
      return v.string_value();
    case ConfigValue::Kind::kBool:
      return v.bool_value();
    case ConfigValue::Kind::kInt:
    case ConfigValue::Kind::kInt64:
      return v.int_value();
    case ConfigValue::Kind::kFloat: {
      double d = v.float_value();
      // Whole numbers print without a fraction, as integers do.
      if (d == static_cast<double>(static_cast<int64_t>(d)) &&
          std::abs(d) < 9e15) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case ConfigValue::Kind::kList: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const ConfigValue& item : v.items()) a.push_back(ToJson(item));
      return a;
    }
    case ConfigValue::Kind::kMap: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (size_t i : SortedOrder(v)) o[v.keys()[i]] = ToJson(v.items()[i]);
      return o;
    }
    default:
      return nullptr;
  }
}

std::string EncodeJson(const ConfigValue& map) {
  return ToJson(map).dump(2, ' ', false,
                          nlohmann::json::error_handler_t::replace);
}

// A TOML or HCL literal of a value; mappings and lists inline.
std::string Literal(const ConfigValue& v, bool hcl) {
  switch (v.kind()) {
    case ConfigValue::Kind::kString:
      return DoubleQuoted(v.string_value());
    case ConfigValue::Kind::kBool:
    case ConfigValue::Kind::kInt:
    case ConfigValue::Kind::kInt64:
      return ToText(v);
    case ConfigValue::Kind::kFloat: {
      std::string t = ToText(v);
      if (t == "NaN") return "nan";
      if (t == "+Inf") return "inf";
      if (t == "-Inf") return "-inf";
      if (!hcl && t.find('.') == std::string::npos) t += ".0";
      return t;
    }
    case ConfigValue::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        out += (i ? ", " : "") + Literal(v.items()[i], hcl);
      }
      return out + "]";
    }
    case ConfigValue::Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (size_t i : SortedOrder(v)) {
        out += (first ? "" : ", ") + DoubleQuoted(v.keys()[i]) + " = " +
               Literal(v.items()[i], hcl);
        first = false;
      }
      return out + "}";
    }
    default:
      return "\"\"";
  }
}

bool BareKey(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string EncodeAssignments(const ConfigValue& map, bool hcl) {
  std::string out;
  for (size_t i : SortedOrder(map)) {
    const std::string& key = map.keys()[i];
    out += (BareKey(key) ? key : DoubleQuoted(key)) + " = " +
           Literal(map.items()[i], hcl) + "\n";
  }
  return out;
}

// A properties key or value. A reader ends a key at its first separator or
// blank and skips those at the start of a value (and a line that begins
// with "#" or "!" is a comment), so a key escapes them everywhere and a
// value in front only. The text goes out as bytes, not decoded.
std::string PropertiesText(std::string_view s, bool key) {
  static constexpr strutils::EscapeRules kKeyRules = {
      .backslashed = "\\\n\r\t\f=:#! ",
      .invalid_utf8 = strutils::InvalidUtf8::kKeep,
  };
  static constexpr strutils::EscapeRules kValueRules = {
      .backslashed = "\\\n\r\t\f",
      .invalid_utf8 = strutils::InvalidUtf8::kKeep,
  };
  std::string_view front = s.substr(0, 1);
  s.remove_prefix(front.size());
  std::string out;
  strutils::AppendEscaped(out, front, kKeyRules);
  strutils::AppendEscaped(out, s, key ? kKeyRules : kValueRules);
  return out;
}

std::string EncodeProperties(const ConfigValue& map) {
  std::string out;
  for (size_t i : SortedOrder(map)) {
    out += PropertiesText(map.keys()[i], true) + " = " +
           PropertiesText(ToText(map.items()[i]), false) + "\n";
  }
  return out;
}

// A value that a line-based reader would take differently when written as
// it is goes in double quotes.
std::string LineValue(const std::string& v, const std::string& specials) {
  bool quote =
      !v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '"' ||
                     v.front() == '\'' || v.front() == '`');
  for (char c : v) {
    if (c == '\n' || c == '\r' || specials.find(c) != std::string::npos) {
      quote = true;
    }
  }
  return quote ? DoubleQuoted(v) : v;
}

std::string EncodeDotenv(const ConfigValue& map) {
  std::string out;
  for (size_t i : SortedOrder(map)) {
    out += strutils::ToUpperAscii(map.keys()[i]) + "=" +
           LineValue(ToText(map.items()[i]), "#\\") + "\n";
  }
  return out;
}

std::string EncodeIni(const ConfigValue& map) {
  std::string out;
  for (size_t i : SortedOrder(map)) {
    out +=
        map.keys()[i] + " = " + LineValue(ToText(map.items()[i]), ";#") + "\n";
  }
  return out;
}

}  // namespace

std::string YamlScalar(const std::string& text) {
  return YamlNeedsQuotes(text) ? DoubleQuoted(text) : text;
}

errors::Result<std::string> EncodeConfig(std::string_view type,
                                         const ConfigValue& map) {
  if (type == "yaml" || type == "yml") {
    if (map.items().empty()) return std::string("{}\n");
    return YamlMapping(map, 0);
  }
  if (type == "json") return EncodeJson(map);
  if (type == "toml") return EncodeAssignments(map, false);
  if (type == "hcl" || type == "tfvars") return EncodeAssignments(map, true);
  if (type == "properties" || type == "props" || type == "prop") {
    return EncodeProperties(map);
  }
  if (type == "dotenv" || type == "env") return EncodeDotenv(map);
  if (type == "ini") return EncodeIni(map);
  return UnsupportedConfigType(type);
}

}  // namespace kelto::cli
