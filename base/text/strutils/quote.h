// Double-quoted, escaped text for messages that show a value as a quoted
// string, so that every byte of the value can be seen and a line end in
// it cannot split the message.
//
// `Quote` keeps printable UTF-8 as it is and escapes everything else the
// same way in every message: the C escapes \a \b \f \n \r \t \v, a backslash
// and a double quote with a backslash, other control bytes as \xHH, bytes
// that are not valid UTF-8 as \xHH, and other non-printable characters as
// \uHHHH or \UHHHHHHHH (lower-case hex digits).
#ifndef KELTO_BASE_TEXT_STRUTILS_QUOTE_H_
#define KELTO_BASE_TEXT_STRUTILS_QUOTE_H_

#include <string>
#include <string_view>

namespace kelto::strutils {

// `s` in double quotes with the escapes above.
std::string Quote(std::string_view s);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_QUOTE_H_
