/*
 * Drives both parsers from tables of input, expected value and expected error text. One shared
 * helper checks each row, and an empty error text marks a row that must succeed.
 */
#include "base/text/strutils/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelto::strutils {
namespace {

// `got` is `want`, or fails with `err` when that is not empty.
template <typename T>
void ExpectResult(const errors::Result<T>& got, T want,
                  const std::string& err) {
  // In a failing row `want` is ignored. The ASSERT comes before the result is dereferenced, and it
  // leaves only this helper, so the caller's loop still runs the remaining rows.
  if (err.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), err);
  }
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string input;
    int64_t want;
    std::string err;
  };
  // The range rows take two paths. 9223372036854775808 fits an unsigned 64-bit integer and is
  // refused by the final sign-aware check, while twenty nines overflow during accumulation. `08`
  // fails because the leading zero selects octal, and `1__0` because an underscore must follow a
  // digit or a prefix.
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-3", -3, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0,
       "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999", 0,
       "parsing \"99999999999999999999\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"0x", 0, "parsing \"0x\": invalid syntax"},
      {"08", 0, "parsing \"08\": invalid syntax"},
      {"0b102", 0, "parsing \"0b102\": invalid syntax"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"1.0", 0, "parsing \"1.0\": invalid syntax"},
      {" 1", 0, "parsing \" 1\": invalid syntax"},
      {"_1", 0, "parsing \"_1\": invalid syntax"},
      {"1_", 0, "parsing \"1_\": invalid syntax"},
      {"1__0", 0, "parsing \"1__0\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, which would otherwise point only into the shared
    // helper.
    SCOPED_TRACE(c.input);
    ExpectResult(ParseInt(c.input), c.want, c.err);
  }
}

TEST(ParseBoolTest, Table) {
  struct Case {
    std::string input;
    bool want;
    std::string err;
  };
  // Spellings are matched exactly rather than by folding case, so `tRUE` fails although `TRUE`,
  // `true` and `True` pass. Numbers other than 0 and 1 are refused as well.
  const Case cases[] = {
      {"1", true, ""},
      {"t", true, ""},
      {"T", true, ""},
      {"TRUE", true, ""},
      {"true", true, ""},
      {"True", true, ""},
      {"0", false, ""},
      {"f", false, ""},
      {"F", false, ""},
      {"FALSE", false, ""},
      {"false", false, ""},
      {"False", false, ""},
      {"yes", false, "parsing \"yes\": invalid syntax"},
      {"tRUE", false, "parsing \"tRUE\": invalid syntax"},
      {"", false, "parsing \"\": invalid syntax"},
      {"2", false, "parsing \"2\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ExpectResult(ParseBool(c.input), c.want, c.err);
  }
}

}  // namespace
}  // namespace kelto::strutils
