/*
 * Table tests for the escaping writer, first through the default Quote and then through rule sets
 * that differ in one setting at a time or drop the number rule. Inputs are spelled as raw bytes,
 * so that valid, malformed and non-printable sequences are told apart exactly.
 */
#include "base/text/strutils/quote.h"

#include <gtest/gtest.h>

namespace kelto::strutils {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    const char* name;
    // A std::string built with an explicit length can carry a NUL, which a plain literal would end
    // at.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "/tmp/a b", R"("/tmp/a b")"},
      {"quote and backslash", R"(say "hi"\)", R"("say \"hi\"\\")"},
      {"c escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable utf8 kept", "h\xc3\xa9llo \xe2\x82\xac",
       "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// U+0001 and U+00E9 by \xHH, U+0002, U+2028 and U+1F600 by \u or \U.
NumberEscape TestNumber(char32_t c) {
  if (c == 0x01 || c == 0xe9) return NumberEscape::kHex;
  if (c == 0x02 || c == 0x2028 || c == 0x1f600) return NumberEscape::kUnicode;
  return NumberEscape::kNone;
}

TEST(QuoteTest, WithRules) {
  struct Case {
    const char* name;
    std::string in;
    EscapeRules rules;
    std::string want;
  };
  // Tab and carriage return are in neither the backslashed set nor TestNumber, so this form must
  // let them through raw.
  const EscapeRules hex = {.backslashed = "\"\\\n", .by_number = TestNumber};
  EscapeRules replace = hex;
  replace.invalid_utf8 = InvalidUtf8::kReplace;
  EscapeRules keep = hex;
  keep.invalid_utf8 = InvalidUtf8::kKeep;
  // The equals sign has no C letter and is therefore written as itself after the backslash. The
  // null number rule leaves even U+0001 and DEL unescaped.
  const EscapeRules letters = {.backslashed = "\a\b\f\n\r\t\v=",
                               .by_number = nullptr};
  // FF, E2 and 82 are three invalid bytes, so the replacing form expects three U+FFFD, not one for
  // the cut-off sequence.
  const Case cases[] = {
      {"empty", "", hex, R"("")"},
      {"backslashed by letter or as itself", "\"a\\b\n", hex, R"("\"a\\b\n")"},
      {"c letters", "\a\b\f\n\r\t\v", letters, R"("\a\b\f\n\r\t\v")"},
      {"other ascii as itself", "x=y", letters, R"("x\=y")"},
      {"not backslashed, not numbered", "\t\r", hex, "\"\t\r\""},
      {"no number rule keeps every character",
       std::string("\x01\x7f\xc3\xa9\xe2\x80\xa8", 7), letters,
       std::string("\"\x01\x7f\xc3\xa9\xe2\x80\xa8\"", 9)},
      {"by number", "\x01\x02\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", hex,
       R"("\x01\u0002\xe9\u2028\U0001f600")"},
      // Only an ASCII character is backslashed: U+0122, U+015C and U+010A
      // end in the bytes of '"', '\\' and '\n'.
      {"non-ascii never backslashed", "\xc4\xa2\xc5\x9c\xc4\x8a", hex,
       "\"\xc4\xa2\xc5\x9c\xc4\x8a\""},
      {"invalid as hex", "a\xff\xe2\x82z", hex, R"("a\xff\xe2\x82z")"},
      {"invalid replaced byte by byte", "a\xff\xe2\x82z", replace,
       "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
      {"invalid kept", "a\xff\xe2\x82z", keep, "\"a\xff\xe2\x82z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, c.rules), c.want);
    // The existing "<" must survive, which shows that the writer appends to its output and does
    // not overwrite it.
    std::string appended = "<";
    AppendEscaped(appended, c.in, c.rules);
    // Removing the first and last character of the expected text takes off the quotes; for the
    // empty case this leaves just "<".
    EXPECT_EQ(appended, "<" + c.want.substr(1, c.want.size() - 2));
  }
}

}  // namespace
}  // namespace kelto::strutils
