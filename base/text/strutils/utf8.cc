/*
 * Strict UTF-8 decoding: the lead byte selects a length, the continuation bytes are checked, and
 * the assembled value is tested for range. The validity check repeats this until the text is used
 * up.
 */
#include "base/text/strutils/utf8.h"

#include <cstdint>

namespace kelto::strutils {

DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The bounds check comes first, so a sequence cut off by the end of the text fails here without
  // a read past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 could only encode values below 0x80, which are overlong, so two-byte leads start at
  // C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                 ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.size == 0) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

}  // namespace kelto::strutils
