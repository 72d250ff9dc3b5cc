// Values of the configuration store, with the types their sources give
// them, and the conversions the settings getters apply.
//
// The kinds matter for the conversions: a whole number from a YAML or HCL
// file or an integer flag (kInt) reads as true when not zero, while the
// numbers of JSON (kFloat) and TOML (kInt64, kFloat) read as false, as does
// every other kind except truth values and truth texts.
#ifndef KELTO_CLI_INTERNAL_CONFIG_VALUE_H_
#define KELTO_CLI_INTERNAL_CONFIG_VALUE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelto::cli {

class ConfigValue {
 public:
  enum class Kind { kNull, kString, kBool, kInt, kInt64, kFloat, kList, kMap };

  ConfigValue() = default;
  static ConfigValue String(std::string s);
  static ConfigValue Bool(bool b);
  static ConfigValue Int(int64_t i);
  static ConfigValue Int64(int64_t i);
  static ConfigValue Float(double d);
  static ConfigValue List(std::vector<ConfigValue> items);
  // A mapping; `keys[i]` names `items[i]`.
  static ConfigValue Map(std::vector<std::string> keys,
                         std::vector<ConfigValue> items);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  const std::string& string_value() const { return text_; }
  bool bool_value() const { return bool_; }
  int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  const std::vector<ConfigValue>& items() const { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }

  friend bool operator==(const ConfigValue& a, const ConfigValue& b);

 private:
  // A value of `kind` whose payload is `field`, set to `value`.
  template <typename T>
  static ConfigValue Of(Kind kind, T ConfigValue::*field, T value);

  Kind kind_ = Kind::kNull;
  std::string text_;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::vector<std::string> keys_;
  std::vector<ConfigValue> items_;
};

// The value as text: texts as written, truth values as "true"/"false",
// integers in decimal, other numbers in the shortest plain decimal form
// ("1.5", "100000000000000000000"); empty for null, lists and mappings.
std::string ToText(const ConfigValue& v);

// The value as a truth value; see the file comment.
bool ToBool(const ConfigValue& v);

// The value as an integer: numbers by their whole part, truth values as 1
// or 0, texts parsed as signed integers (base prefixes 0x, 0o, 0b, a leading
// 0 for octal) after dropping a trailing "." followed by zeros; 0 for text
// that does not parse and every other kind.
int64_t ToInt(const ConfigValue& v);

// The shortest decimal text of `d` without an exponent.
std::string FormatFloat(double d);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CONFIG_VALUE_H_
