/*
 * Builds the JSON text in one string, row by row and field by field, with a branch for each type a
 * Value can hold. Names and texts share one set of escape rules through JSONString. A time outside
 * the printable years ends the whole conversion with an error, so a caller gets the full array or
 * none of it.
 */
#include "cli/internal/output/json.h"

#include <fmt/format.h>

#include "base/text/strutils/quote.h"

namespace kelto::output {

namespace {

// "<", ">" and "&" by number keep the text inert inside HTML, and U+2028
// and U+2029 keep it one line for JavaScript, which ends lines there.
strutils::NumberEscape JSONNumber(char32_t c) {
  if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 ||
      c == 0x2029) {
    return strutils::NumberEscape::kUnicode;
  }
  return strutils::NumberEscape::kNone;
}

constexpr strutils::EscapeRules kJSONRules = {
    .backslashed = "\"\\\n\r\t",
    .by_number = JSONNumber,
    .invalid_utf8 = strutils::InvalidUtf8::kReplace,
};

std::string TimeJSON(const Time& t, errors::Error& err) {
  CivilTime c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    err = errors::New("Time.MarshalJSON: year outside of range [0,9999]");
    return "";
  }
  std::string out =
      fmt::format("\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                  c.month, c.day, c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Zero-padding to nine digits keeps the place value before the end zeros go: 5000000 nanos
    // become "005000000", then ".005".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z\"";
}

}  // namespace

std::string JSONString(const std::string& s) {
  return strutils::Quote(s, kJSONRules);
}

errors::Result<std::string> RowsToJSON(const Rows& rows) {
  std::string out = "[";
  errors::Error err;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    if (r > 0) out += ",";
    out += "{";
    for (size_t f = 0; f < rows.fields.size(); ++f) {
      if (f > 0) out += ",";
      out += JSONString(rows.fields[f].name) + ":";
      // Values are matched to fields by position, so each row needs at least as many values as
      // there are fields.
      const Value& v = rows.rows[r][f];
      if (const auto* s = std::get_if<std::string>(&v)) {
        out += JSONString(*s);
      } else if (const auto* i = std::get_if<int64_t>(&v)) {
        out += std::to_string(*i);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
      } else {
        out += TimeJSON(std::get<Time>(v), err);
        if (!err.ok()) return err;
      }
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace kelto::output
