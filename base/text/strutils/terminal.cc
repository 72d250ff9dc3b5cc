#include "base/text/strutils/terminal.h"

#include <cstdint>

#include "base/text/strutils/utf8.h"

namespace kelto::strutils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, const char* prefix, uint32_t v,
                  int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

// The characters that steer the terminal's bidirectional layout: embeddings,
// overrides and isolates, which reorder the text up to their end (or the end
// of the line), and the invisible marks, which move the neutral characters
// next to them. A server text holding one could make a line read otherwise
// than the bytes it holds.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.size == 0) {
      AppendEscape(out, "\\x", c, 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '\t' || r == '\n') {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x20 || r == 0x7F) {
      AppendEscape(out, "\\x", r, 2);
    } else if ((r >= 0x80 && r <= 0x9F) || IsBidiControl(r)) {
      AppendEscape(out, "\\u", r, 4);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = 0;
  while (end < max) {
    DecodedRune d = DecodeRune(s.substr(end));
    size_t step = d.size == 0 ? 1 : d.size;
    if (end + step > max) break;
    end += step;
  }
  std::string out(s.substr(0, end));
  out += "\xe2\x80\xa6";  // …
  return out;
}

std::string ServerText(std::string_view s, size_t max) {
  return TerminalSafe(Truncate(s, max));
}

}  // namespace kelto::strutils
