#include "base/text/strutils/fold.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace kelto::strutils {
namespace {

// Only the 26 ASCII letters change case; every other byte, UTF-8 and
// Latin-1 ones included, stays as it is, whatever the locale.
TEST(FoldTest, OnlyAsciiLettersChangeCase) {
  const struct {
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {"Kelto-GZip 7Z", "kelto-gzip 7z", "KELTO-GZIP 7Z"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
      {std::string("\xc9\xe9\0A", 4), std::string("\xc9\xe9\0a", 4),
       std::string("\xc9\xe9\0A", 4)},
  };
  std::setlocale(LC_ALL, "C.UTF-8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerAscii(c.in), c.lower);
    EXPECT_EQ(ToUpperAscii(c.in), c.upper);
    EXPECT_TRUE(EqualFold(c.lower, c.upper));
  }
  std::setlocale(LC_ALL, "C");
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(HasPrefixFold("HTTPS://x", "https://"));
  EXPECT_FALSE(HasPrefixFold("http", "https://"));
}

}  // namespace
}  // namespace kelto::strutils
