// Reading a text stream as a list of lines, for the `--file` lists of
// hashes and paths.
//
// A line ends at "\n" (not part of it); one "\r" before it, or at the end of
// the last line, is dropped too. A line must stay below 64 KiB: a longer one
// fails the whole read, as does a read error, and then no lines come back.
#ifndef KELTO_BASE_TEXT_STRUTILS_LINES_H_
#define KELTO_BASE_TEXT_STRUTILS_LINES_H_

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::strutils {

// The longest line accepted, carriage return included.
inline constexpr size_t kMaxLineLength = 64 * 1024 - 1;

// Returned for a line of kMaxLineLength + 1 bytes or more.
extern const errors::Error ErrLineTooLong;
// Returned when the stream reports a read failure.
extern const errors::Error ErrRead;

// All lines of `in`, in order; empty lines are left out when `skip_empty`
// (a line of blanks is not empty). Fails with ErrLineTooLong or ErrRead and
// no lines. Does not close `in`.
errors::Result<std::vector<std::string>> ReaderToLines(std::istream& in,
                                                       bool skip_empty);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_LINES_H_
