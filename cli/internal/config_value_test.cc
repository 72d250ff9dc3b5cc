/*
 * Checks the three conversions against one table, where each row holds a value and the text, truth
 * value and integer expected of it. A single loop runs all three on every row, so a change to how
 * one kind is read shows in each result it affects.
 */
#include "cli/internal/config_value.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::cli {
namespace {

using V = ConfigValue;

TEST(ConfigValueTest, Conversions) {
  struct Case {
    std::string name;
    ConfigValue value;
    std::string text;
    bool truth;
    int64_t integer;
  };
  // The number rows fix the differences between kinds: Int(2) is true while Int64(2) and Float(3)
  // are false. The 1e20 row covers both writing out an exponent and clamping to INT64_MAX.
  const Case cases[] = {
      {"text", V::String("abc"), "abc", false, 0},
      {"true text", V::String("True"), "True", true, 0},
      {"one text", V::String("1"), "1", true, 1},
      {"yes is not true", V::String("yes"), "yes", false, 0},
      {"false text", V::String("FALSE"), "FALSE", false, 0},
      {"integer text", V::String("-3"), "-3", false, -3},
      {"hex text", V::String("0x10"), "0x10", false, 16},
      {"binary text", V::String("0b11"), "0b11", false, 3},
      {"octal text", V::String("010"), "010", false, 8},
      {"zero decimals", V::String("4.00"), "4.00", false, 4},
      {"other decimals", V::String("4.5"), "4.5", false, 0},
      {"point only", V::String("4."), "4.", false, 0},
      {"empty text", V::String(""), "", false, 0},
      {"bool", V::Bool(true), "true", true, 1},
      {"yaml int", V::Int(2), "2", true, 2},
      {"yaml zero", V::Int(0), "0", false, 0},
      {"toml int", V::Int64(2), "2", false, 2},
      {"json number", V::Float(3), "3", false, 3},
      {"fraction", V::Float(-2.75), "-2.75", false, -2},
      {"large float", V::Float(1e20), "100000000000000000000", false,
       INT64_MAX},
      {"small float", V::Float(0.000125), "0.000125", false, 0},
      {"null", V(), "", false, 0},
      {"list", V::List({V::Int(1)}), "", false, 0},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToText(c.value), c.text);
    EXPECT_EQ(ToBool(c.value), c.truth);
    EXPECT_EQ(ToInt(c.value), c.integer);
  }
}

}  // namespace
}  // namespace kelto::cli
