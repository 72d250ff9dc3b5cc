/*
 * Builds escaped text one character at a time. AppendEscaped decodes the front of the input and
 * lets an EscapeRules choose the output, and Quote puts double quotes around that result. A
 * character is looked up among the backslashed ones first, then given to the number rule, and is
 * copied as its own bytes when neither claims it. Bytes that do not decode are handled apart, one
 * by one.
 */
#include "base/text/strutils/quote.h"

#include <cstdint>
#include <iterator>

#include "base/text/strutils/utf8.h"

namespace kelto::strutils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Ranges of characters that are not printable: controls, format characters,
// separators other than the ASCII blank, private use and non-characters.
// Unassigned code points are not listed and count as printable.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},    {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},  {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  // The mask drops the lowest bit and the plane number, so 0x1FFFF gives 0xFFFE and one test
  // covers the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Writes the lowest `digits` nibbles, highest first and zero-padded: 0x85 in four digits gives
// 0085. Higher nibbles are dropped, so the width must hold the value.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// The letter after the backslash for `c`, one of EscapeRules::backslashed.
char EscapeLetter(char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return c;
  }
}

NumberEscape QuoteNumber(char32_t c) {
  if (IsPrint(c)) return NumberEscape::kNone;
  if (c < 0x20 || c == 0x7F) return NumberEscape::kHex;
  return NumberEscape::kUnicode;
}

constexpr EscapeRules kQuoteRules = {
    .backslashed = "\"\\\a\b\f\n\r\t\v",
    .by_number = QuoteNumber,
    .invalid_utf8 = InvalidUtf8::kHexEscape,
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view s,
                   const EscapeRules& rules) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.size == 0) {
      switch (rules.invalid_utf8) {
        case InvalidUtf8::kHexEscape:
          out += "\\x";
          AppendHex(out, static_cast<uint8_t>(s[0]), 2);
          break;
        case InvalidUtf8::kReplace:
          out += "\xEF\xBF\xBD";
          break;
        case InvalidUtf8::kKeep:
          out.push_back(s[0]);
          break;
      }
      // Dropping a single byte lets decoding resume at the next one: for E2 82 'z' both bytes are
      // handled as invalid and the z survives.
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    // The range check must precede the cast to char, since U+010A cut to one byte would match a
    // line feed.
    if (r < 0x80 && rules.backslashed.find(static_cast<char>(r)) !=
                        std::string_view::npos) {
      out.push_back('\\');
      out.push_back(EscapeLetter(static_cast<char>(r)));
    } else {
      switch (rules.by_number == nullptr ? NumberEscape::kNone
                                         : rules.by_number(r)) {
        case NumberEscape::kNone:
          out.append(s.substr(0, d.size));
          break;
        case NumberEscape::kHex:
          out += "\\x";
          AppendHex(out, r, 2);
          break;
        case NumberEscape::kUnicode:
          // Four hex digits hold values up to FFFF; U+1F600 needs the eight-digit form,
          // \U0001f600.
          if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
          break;
      }
    }
    s.remove_prefix(d.size);
  }
}

std::string Quote(std::string_view s, const EscapeRules& rules) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, rules);
  out.push_back('"');
  return out;
}

std::string Quote(std::string_view s) { return Quote(s, kQuoteRules); }

}  // namespace kelto::strutils
