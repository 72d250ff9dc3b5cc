/*
 * Checks the exact text of durations at each unit, on both sides of zero and at the two ends of
 * the 64-bit range.
 */
#include "base/text/strutils/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelto::strutils {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, Texts) {
  struct Case {
    const char* name;
    int64_t ns;
    std::string want;
  };
  // The largest count is 9223372036 whole seconds and a nine-digit fraction: 16 seconds remain
  // after 153722867 minutes, which are 2562047 hours and 47 minutes. The smallest has a magnitude
  // one greater, which no int64_t can hold.
  const Case cases[] = {
      {"zero", 0, "0s"},
      {"nanoseconds", 1, "1ns"},
      {"microseconds", 1100, "1.1\xc2\xb5s"},
      {"milliseconds", 750000000, "750ms"},
      {"fractional ms", 1500000, "1.5ms"},
      {"seconds", 10000000000, "10s"},
      {"fractional seconds", 1500000000, "1.5s"},
      {"minutes", 120000000000, "2m0s"},
      {"minutes and fraction", 62500000000, "1m2.5s"},
      {"hours", 3600000000000, "1h0m0s"},
      {"negative", -1500000000, "-1.5s"},
      {"negative small", -5, "-5ns"},
      {"max", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {"min", std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

// Coarser chrono units convert to nanoseconds implicitly, so callers need no cast.
TEST(FormatDurationTest, ChronoUnits) {
  EXPECT_EQ(FormatDuration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(FormatDuration(std::chrono::minutes(10)), "10m0s");
}

}  // namespace
}  // namespace kelto::strutils
