/*
 * Checks which characters are shown as visible escapes, which ones pass through unchanged, and how
 * text is cut to a byte limit. The bidirectional cases run a shared table through TerminalSafe,
 * ServerText and Quote, so the three forms are held to the same output for those controls.
 */
#include "base/text/strutils/terminal.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text/strutils/bidi_controls_testing.h"
#include "base/text/strutils/quote.h"

namespace kelto::strutils {
namespace {

TEST(TerminalSafeTest, EscapesControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text kept", "rule \"a\" failed: C:\\x",
       "rule \"a\" failed: C:\\x"},
      {"tab and newline kept", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b]0;owned\x07\x1b[2J",
       "\\x1b]0;owned\\x07\\x1b[2J"},
      {"carriage return", "100%\rdone", "100%\\x0ddone"},
      {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"c1 control",
       "\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"utf8 kept", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone csi byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"latin-1 byte", "caf\xe9", "caf\\xe9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalSafe(c.in), c.want);
  }
}

TEST(TerminalSafeTest, EscapesBidiControls) {
  // Each control between ordinary non-ASCII text, which stays as it is.
  const std::string before = "caf\xc3\xa9 ";  // café
  const std::string after =
      "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";  // 日本 😀
  for (const testing::BidiControl& c : testing::kBidiControls) {
    SCOPED_TRACE(c.name);
    const std::string in = before + c.utf8 + after;
    const std::string want = before + c.shown + after;
    EXPECT_EQ(TerminalSafe(in), want);
    // The input is far below the default limit, so truncation returns it whole and only the
    // escaping shows.
    EXPECT_EQ(ServerText(in), want);
    // Messages that quote a value show it the same way.
    EXPECT_EQ(Quote(in), "\"" + want + "\"");
  }
}

// These inputs hold code points just beside the escaped ranges, such as U+202F after U+202E and
// U+2070 after U+2069. Quote is not compared here, because it does escape U+200D and U+202F.
TEST(TerminalSafeTest, KeepsTextNextToBidiControls) {
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"arabic", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
      // Joined by U+200D, next to the marks.
      {"emoji sequence",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d"
       "\xf0\x9f\x91\xa7"},
      {"narrow no-break space after the overrides",
       "1\xe2\x80\xaf"
       "000"},
      {"superscript after the isolates", "x\xe2\x81\xb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalSafe(c.in), c.in);
  }
}

TEST(TruncateTest, BoundsLength) {
  // A text exactly as long as the limit is returned without an ellipsis.
  EXPECT_EQ(Truncate("short", 5), "short");
  EXPECT_EQ(Truncate("longer", 4), "long\xe2\x80\xa6");
  // A multi-byte character that does not fit whole is left out.
  EXPECT_EQ(Truncate("ab\xe2\x82\xac", 4), "ab\xe2\x80\xa6");
  std::string big(1 << 20, 'x');
  // The limit counts the kept bytes only; the ellipsis adds three, giving 1024 + 3 = 1027.
  EXPECT_EQ(ServerText(big).size(), kMaxQuotedText + 3);
  // The limit applies before escaping: ESC, "[2J" and four x make eight bytes, and ESC then grows
  // to four characters. Cutting first means an escape is never split.
  EXPECT_EQ(ServerText("\x1b[2J" + big, 8), "\\x1b[2Jxxxx\xe2\x80\xa6");
}

}  // namespace
}  // namespace kelto::strutils
