// Hexadecimal text of byte strings.
//
// Decoding accepts upper- and lower-case digits and reports the first bad
// character ("encoding/hex: invalid byte: U+0067 'g'") before an odd length
// ("encoding/hex: odd length hex string", the sentinel ErrLength).
#ifndef KELTO_CRYPTO_HASHES_HEX_H_
#define KELTO_CRYPTO_HASHES_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::hex {

extern const errors::Error ErrLength;

// Lower-case hexadecimal text, two characters per byte.
std::string Encode(std::span<const uint8_t> bytes);

// The bytes of `text`; fails on a non-hexadecimal character or odd length.
errors::Result<std::vector<uint8_t>> Decode(std::string_view text);

}  // namespace kelto::hex

#endif  // KELTO_CRYPTO_HASHES_HEX_H_
