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

// The program's other escaped forms (the text form of messages, the JSON
// of listings, properties files) differ from `Quote` and from each other
// only in which characters they escape and how: they share one writer and
// state their differences in an EscapeRules.

// What a form writes for a byte that does not start a valid UTF-8 sequence.
enum class InvalidUtf8 {
  kHexEscape,  // \xHH
  kReplace,    // U+FFFD
  kKeep,       // the byte as it is
};

// How a form writes a character by its number.
enum class NumberEscape {
  kNone,     // not by number: the character as it is
  kHex,      // \xHH, for characters below U+0100
  kUnicode,  // \uHHHH, or \UHHHHHHHH above U+FFFF
};

struct EscapeRules {
  // The ASCII characters written as a backslash and a letter: the controls
  // \a \b \f \n \r \t \v by their C letter, any other (a quote, the
  // backslash) by itself.
  std::string_view backslashed;
  // How every other character is written; null writes each as it is.
  NumberEscape (*by_number)(char32_t c) = nullptr;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::kHexEscape;
};

// Appends `s` to `out` with the escapes of `rules`, without quotes. Hex
// digits are lower case.
void AppendEscaped(std::string& out, std::string_view s,
                   const EscapeRules& rules);

// `s` in double quotes with the escapes of `rules`.
std::string Quote(std::string_view s, const EscapeRules& rules);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_QUOTE_H_
