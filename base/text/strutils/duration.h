// Durations as short texts such as "10s", "1.5s", "750ms", "2m0s" and
// "1h0m0s", the form in which every message of the program shows a length
// of time.
#ifndef KELTO_BASE_TEXT_STRUTILS_DURATION_H_
#define KELTO_BASE_TEXT_STRUTILS_DURATION_H_

#include <chrono>
#include <string>

namespace kelto::strutils {

// The text of `d`: hours, minutes and seconds with a decimal fraction
// ("1h2m3.5s") from one second up; below it a single unit of "ms", "µs" or
// "ns" with a fraction ("1.5ms"); "0s" for zero; a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_DURATION_H_
