/*
 * Converts between bytes and hex text, one digit per half byte. Decode takes the text pair by pair
 * and leaves at the first bad character with the error InvalidByte builds; ErrLength is returned
 * only once every character has passed.
 */
#include "crypto/hashes/hex.h"

#include <fmt/format.h>

namespace kelto::hex {

const errors::Error ErrLength =
    errors::New("encoding/hex: odd length hex string");

namespace {

int FromHexChar(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point, "U+0067 'g'", the character shown only when
// it is printable.
errors::Error InvalidByte(char c) {
  // Where char is signed, a byte such as 0xE9 would otherwise be negative and print wrongly.
  auto b = static_cast<uint8_t>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  // Above ASCII this leaves out the control codes, the no-break space (0xA0) and the soft hyphen
  // (0xAD).
  bool printable = (b >= 0x20 && b < 0x7F) || (b > 0xA0 && b != 0xAD);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    text += "'";
  }
  return errors::New(std::move(text));
}

}  // namespace

std::string Encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

errors::Result<std::vector<uint8_t>> Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // `i` marks the second digit of a pair, so the loop never reads past the end: "abc" decodes "ab"
  // and leaves 'c' for the check below.
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = FromHexChar(text[i - 1]);
    if (hi < 0) return InvalidByte(text[i - 1]);
    int lo = FromHexChar(text[i]);
    if (lo < 0) return InvalidByte(text[i]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // A bad character is the earlier problem.
    if (FromHexChar(text.back()) < 0) return InvalidByte(text.back());
    return ErrLength;
  }
  return out;
}

}  // namespace kelto::hex
