/*
 * Pins each named size to its exact byte count, together with multiplication and ordering.
 */
#include "base/units/units.h"

#include <gtest/gtest.h>

namespace kelto::units {
namespace {

TEST(SizeTest, NamedSizes) {
  struct Case {
    const char* name;
    Size size;
    int64_t want;
  };
  // The upload limit case goes through the operator that takes the number first: 128 * 1048576 =
  // 134217728.
  const Case cases[] = {
      {"byte", Byte, 1},
      {"kibibyte", Kibibyte, 1024},
      {"mebibyte", Mebibyte, 1048576},
      {"gibibyte", Gibibyte, 1073741824},
      {"tebibyte", Tebibyte, 1099511627776},
      {"pebibyte", Pebibyte, 1125899906842624},
      {"exbibyte", Exbibyte, 1152921504606846976},
      {"kilobyte", Kilobyte, 1000},
      {"megabyte", Megabyte, 1000000},
      {"gigabyte", Gigabyte, 1000000000},
      {"terabyte", Terabyte, 1000000000000},
      {"petabyte", Petabyte, 1000000000000000},
      {"exabyte", Exabyte, 1000000000000000000},
      {"default upload limit", 128 * Mebibyte, 134217728},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size.Bytes(), c.want);
  }
  // Evaluated by the compiler, with the number on the right: 1024 is less than 2000.
  static_assert(Kibibyte < Kilobyte * 2);
}

}  // namespace
}  // namespace kelto::units
