/*
 * Checks decoding and encoding, above all which error is reported and how it shows the offending
 * byte. An empty `want_err` marks the rows that must succeed.
 */
#include "crypto/hashes/hex.h"

#include <gtest/gtest.h>

namespace kelto::hex {
namespace {

TEST(HexTest, Decode) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<uint8_t> want;
    std::string want_err;
  };
  // In "ab0x0" the pair "ab" decodes, then 'x' fails before the odd length of 5 is looked at. In
  // "abx" the bad character is the unpaired last one, which the loop does not reach.
  const Case cases[] = {
      {"empty", "", {}, ""},
      {"mixed case", "0aFf", {0x0a, 0xff}, ""},
      {"bad letter", "0g", {}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"bad first of pair",
       "zz00",
       {},
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"odd length", "abc", {}, "encoding/hex: odd length hex string"},
      {"bad char before odd length",
       "ab0x0",
       {},
       "encoding/hex: invalid byte: U+0078 'x'"},
      {"bad last char of odd text",
       "abx",
       {},
       "encoding/hex: invalid byte: U+0078 'x'"},
      {"control byte",
       std::string("0\n", 2),
       {},
       "encoding/hex: invalid byte: U+000A"},
      {"high byte",
       "0\xe9",
       {},
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
  // Compares with the sentinel itself, where the table compares only texts.
  EXPECT_EQ(Decode("abc").error(), ErrLength);
}

TEST(HexTest, Encode) {
  // The zero byte must still give two digits, "00".
  const uint8_t bytes[] = {0x00, 0x9f, 0xAB};
  EXPECT_EQ(Encode(bytes), "009fab");
  EXPECT_EQ(Encode({}), "");
}

}  // namespace
}  // namespace kelto::hex
