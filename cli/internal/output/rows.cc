/*
 * Turns UTC seconds into calendar fields with integer arithmetic alone and prints them as text,
 * adding the fraction from nanos, which ToCivil leaves out.
 */
#include "cli/internal/output/rows.h"

#include <fmt/format.h>

namespace kelto::output {

CivilTime ToCivil(const Time& t) {
  int64_t days = t.seconds / 86400;
  int64_t secs = t.seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a floor: -1 second gives day 0 and -1,
  // corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The count runs in years that start on March 1, putting the leap day last, so January and
  // February belong to the next civil year.
  if (m <= 2) ++y;
  CivilTime c;
  c.year = y;
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string DefaultTimeText(const Time& t) {
  CivilTime c = ToCivil(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                  c.day, c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

}  // namespace kelto::output
