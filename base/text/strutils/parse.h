// Integers and truth values written as text, the way command lines,
// environment variables and configuration files write them.
//
// Both fail with "parsing %q: invalid syntax" (the text quoted as Quote
// does); integers that do not fit 64 bits fail with "parsing %q: value out
// of range".
#ifndef KELTO_BASE_TEXT_STRUTILS_PARSE_H_
#define KELTO_BASE_TEXT_STRUTILS_PARSE_H_

#include <cstdint>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::strutils {

// The truth value of `text`: 1 t T TRUE true True are true, 0 f F FALSE
// false False are false; any other text is a syntax error.
errors::Result<bool> ParseBool(std::string_view text);

// The signed integer `text` writes: an optional sign, then decimal digits,
// or digits after a base prefix 0x, 0o, 0b or a leading 0 (octal); a "_"
// may separate two digits, or a base prefix from the first digit.
errors::Result<int64_t> ParseInt(std::string_view text);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_PARSE_H_
