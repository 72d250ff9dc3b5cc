// UTF-8 decoding shared by every printer that escapes or measures text.
//
// Decoding is strict: overlong forms, surrogates and values above U+10FFFF
// are not valid sequences.
#ifndef KELTO_BASE_TEXT_STRUTILS_UTF8_H_
#define KELTO_BASE_TEXT_STRUTILS_UTF8_H_

#include <cstddef>
#include <string_view>

namespace kelto::strutils {

struct DecodedRune {
  char32_t rune;
  // The length of the sequence; 0 when the bytes do not start a valid one.
  size_t size;
};

// Decodes the UTF-8 sequence at the front of `s` (which must not be empty).
DecodedRune DecodeRune(std::string_view s);

// Whether all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_UTF8_H_
