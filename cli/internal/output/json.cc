#include "cli/internal/output/json.h"

#include <fmt/format.h>

#include "base/text/strutils/utf8.h"

namespace kelto::output {

namespace {

// Appends the UTF-8 sequence at s[i] to out, or U+FFFD for an invalid one.
void AppendRune(const std::string& s, size_t& i, std::string& out) {
  const strutils::DecodedRune d =
      strutils::DecodeRune(std::string_view(s).substr(i));
  if (d.size == 0) {
    out += "\xEF\xBF\xBD";
    ++i;
    return;
  }
  if (d.rune == 0x2028 || d.rune == 0x2029) {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
  } else {
    out.append(s, i, d.size);
  }
  i += d.size;
}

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
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z\"";
}

}  // namespace

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      AppendRune(s, i, out);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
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
