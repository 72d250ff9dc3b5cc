#include "base/text/strutils/quote.h"

#include <gtest/gtest.h>

namespace kelto::strutils {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    const char* name;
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

}  // namespace
}  // namespace kelto::strutils
