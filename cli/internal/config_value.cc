/*
 * Builds tagged configuration values and converts them to text, truth values and integers. The
 * one-payload factories go through Of, which sets the kind and one member and leaves the rest at
 * their defaults, so equality can compare all members without looking at the kind first. The
 * conversions switch on the kind and report no errors: a value without a fitting reading gives an
 * empty text, false or 0.
 */
#include "cli/internal/config_value.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text/strutils/parse.h"

namespace kelto::cli {

// T is deduced from both `field` and `value`, so the two types must match exactly; a plain int for
// int_ would not compile.
template <typename T>
ConfigValue ConfigValue::Of(Kind kind, T ConfigValue::*field, T value) {
  ConfigValue v;
  v.kind_ = kind;
  v.*field = std::move(value);
  return v;
}

ConfigValue ConfigValue::String(std::string s) {
  return Of(Kind::kString, &ConfigValue::text_, std::move(s));
}

ConfigValue ConfigValue::Bool(bool b) {
  return Of(Kind::kBool, &ConfigValue::bool_, b);
}

ConfigValue ConfigValue::Int(int64_t i) {
  return Of(Kind::kInt, &ConfigValue::int_, i);
}

ConfigValue ConfigValue::Int64(int64_t i) {
  return Of(Kind::kInt64, &ConfigValue::int_, i);
}

ConfigValue ConfigValue::Float(double d) {
  return Of(Kind::kFloat, &ConfigValue::float_, d);
}

ConfigValue ConfigValue::List(std::vector<ConfigValue> items) {
  return Of(Kind::kList, &ConfigValue::items_, std::move(items));
}

// Of fills a single member, so the keys are set afterwards. The sizes are not compared here: the
// caller must pass one key per item.
ConfigValue ConfigValue::Map(std::vector<std::string> keys,
                             std::vector<ConfigValue> items) {
  ConfigValue v = Of(Kind::kMap, &ConfigValue::items_, std::move(items));
  v.keys_ = std::move(keys);
  return v;
}

// NaN equals NaN here, unlike with plain doubles. Int(2) and Int64(2) differ by kind, and mappings
// with the same entries in another order are unequal.
bool operator==(const ConfigValue& a, const ConfigValue& b) {
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.bool_ == b.bool_ &&
         a.int_ == b.int_ &&
         (a.float_ == b.float_ ||
          (std::isnan(a.float_) && std::isnan(b.float_))) &&
         a.keys_ == b.keys_ && a.items_ == b.items_;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits, then written out without an exponent.
  std::string shortest = fmt::format("{}", d);
  size_t e = shortest.find_first_of("eE");
  if (e == std::string::npos) {
    // Already plain; drop a ".0" that {fmt} may add.
    if (shortest.size() > 2 && shortest.substr(shortest.size() - 2) == ".0") {
      shortest.resize(shortest.size() - 2);
    }
    return shortest;
  }
  std::string mantissa = shortest.substr(0, e);
  // atoi takes the sign and leading zeros, so "+20" gives 20 and "-05" gives -5.
  int exponent = std::atoi(shortest.c_str() + e + 1);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  int point = 0;
  size_t dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // `point` is the number of digits before the decimal point and may fall outside `digits`.
  // "1e+20" gives digits "1" and point 21, so 20 zeros follow; "1.25e-05" gives "125" and -4, so
  // the result is "0.0000125".
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(point - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return negative ? "-" + out : out;
}

std::string ToText(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kString:
      return v.string_value();
    case ConfigValue::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case ConfigValue::Kind::kInt:
    case ConfigValue::Kind::kInt64:
      return std::to_string(v.int_value());
    case ConfigValue::Kind::kFloat:
      return FormatFloat(v.float_value());
    default:
      return "";
  }
}

bool ToBool(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kBool:
      return v.bool_value();
    case ConfigValue::Kind::kInt:
      return v.int_value() != 0;
    case ConfigValue::Kind::kString: {
      errors::Result<bool> b = strutils::ParseBool(v.string_value());
      return b.ok() && *b;
    }
    // kInt64 and kFloat end here even when not zero; sharing the kInt case, as ToInt does for
    // kInt64, would turn Int64(2) true.
    default:
      return false;
  }
}

namespace {

// "3.00" -> "3"; texts without zeros after the point stay as they are.
std::string TrimZeroDecimal(const std::string& s) {
  // Requires at least one zero after the point, so "4." stays whole, and "100" stops at the 1
  // unchanged.
  bool found_zero = false;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') {
      if (found_zero) return s.substr(0, i - 1);
      return s;
    }
    if (c != '0') return s;
    found_zero = true;
  }
  return s;
}

}  // namespace

int64_t ToInt(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case ConfigValue::Kind::kInt:
    case ConfigValue::Kind::kInt64:
      return v.int_value();
    case ConfigValue::Kind::kFloat: {
      double d = std::trunc(v.float_value());
      // NaN fails both range comparisons below, so it must leave before the cast.
      if (std::isnan(d)) return 0;
      // The bounds are 2^63 and its negative. Casting a double beyond the range of int64_t is
      // undefined, so such values, infinities included, are clamped first.
      if (d >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18)
        return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    // "4.00" parses as 4, but "4.5" keeps its point, fails to parse and gives 0, whereas
    // Float(4.5) gives 4.
    case ConfigValue::Kind::kString: {
      errors::Result<int64_t> i =
          strutils::ParseInt(TrimZeroDecimal(v.string_value()));
      return i.ok() ? *i : 0;
    }
    default:
      return 0;
  }
}

}  // namespace kelto::cli
