/*
 * Turns text into truth values and signed 64-bit integers. ParseInt strips the sign, picks the
 * base from the prefix, then gathers the magnitude as unsigned and checks the range last. Both
 * parsers quote the original text in their errors, sign and prefix included.
 */
#include "base/text/strutils/parse.h"

#include <limits>

#include "base/text/strutils/quote.h"

namespace kelto::strutils {
namespace {

errors::Error SyntaxError(std::string_view text) {
  return errors::Errorf("parsing {}: invalid syntax", Quote(text));
}

errors::Error RangeError(std::string_view text) {
  return errors::Errorf("parsing {}: value out of range", Quote(text));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base in use, so the caller's `d >= base` test rejects the byte.
  return 99;
}

// "_" may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  // Holds the kind of the last byte: `^` at the start, `0` for a digit or base prefix, `_` for an
  // underscore, `!` for anything else. A prefix counts as a digit, so `0x_1F` passes while `_1`
  // does not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (DigitValue(c) < 16) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

errors::Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return SyntaxError(text);
}

errors::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return SyntaxError(text);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return SyntaxError(text);
  }
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one byte after it. A bare `0x` is therefore taken as octal, where
    // the `x` fails as a digit. The `0x20` bit makes a capital prefix letter small.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return SyntaxError(text);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The loop goes on
    // after an overflow so that a bad digit further along is still reported as a syntax error.
    if (n > (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(text)) return SyntaxError(text);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The negative side reaches one further: a magnitude of 2^63 is allowed only with a minus sign,
  // and `0 - n` then converts to INT64_MIN.
  if (overflow || (!negative && n >= kLimit) || (negative && n > kLimit)) {
    return RangeError(text);
  }
  if (negative) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

}  // namespace kelto::strutils
