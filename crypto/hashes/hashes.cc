/*
 * Ties digest bytes to their kind and checks them on the way in. Text is decoded first, then both
 * text constructors hand the bytes to NewHashFromBytes, which checks kind and length and encodes
 * the hex text anew. HashSizes supplies the lengths for that check.
 */
#include "crypto/hashes/hashes.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {

const errors::Error ErrUnknownHashType =
    errors::New("hashes: The specified hashType is undefined");
const errors::Error ErrTypeSizeMismatch = errors::New(
    "hashes: The data provided is of an improper length for the specified "
    "hashType");

namespace {

// Built on first use and never freed, so a lookup still works while static objects are destroyed
// at exit.
const std::map<int, size_t>& HashSizes() {
  static const auto* sizes = new std::map<int, size_t>{
      {MD5.number(), 16},      {SHA1.number(), 20},  {SHA256.number(), 32},
      {SHA3_256.number(), 32}, {CRC32C.number(), 4},
  };
  return *sizes;
}

}  // namespace

std::string_view HashType::String() const {
  // The numbers are those given to the constants in the header; a new kind needs an entry here and
  // in HashSizes.
  switch (n_) {
    case 1:
      return "md5";
    case 2:
      return "sha1";
    case 3:
      return "sha256";
    case 4:
      return "sha3-256";
    case 5:
      return "crc32c";
    default:
      return "unknown";
  }
}

size_t HashSize(HashType t) {
  auto it = HashSizes().find(t.number());
  return it == HashSizes().end() ? 0 : it->second;
}

std::vector<uint8_t> Hash::Bytes(std::vector<uint8_t> prefix) const {
  prefix.insert(prefix.end(), sum_.begin(), sum_.end());
  return prefix;
}

bool Hash::Equal(const Hash& other) const {
  // SHA256 and SHA3_256 are both 32 bytes long, so equal bytes alone prove nothing.
  if (!(other.Type() == type_)) return false;
  std::vector<uint8_t> theirs = other.Bytes();
  return std::equal(sum_.begin(), sum_.end(), theirs.begin(), theirs.end());
}

std::string Hash::String() const {
  return fmt::format("{}: {}", type_.String(), hex_);
}

errors::Result<Hash> NewHashFromBytes(std::span<const uint8_t> b, HashType t) {
  size_t size = HashSize(t);
  // Must come before the length check: an invalid kind has size 0, which empty input would match.
  if (size == 0) return ErrUnknownHashType;
  if (b.size() != size) return ErrTypeSizeMismatch;
  return Hash(std::vector<uint8_t>(b.begin(), b.end()), hex::Encode(b), t);
}

errors::Result<Hash> NewHashFromString(std::string_view s, HashType t) {
  auto bytes = hex::Decode(s);
  if (!bytes.ok()) return bytes.error();
  return NewHashFromBytes(*bytes, t);
}

errors::Result<Hash> NewHashFromStringInfer(std::string_view s) {
  auto bytes = hex::Decode(s);
  if (!bytes.ok()) return bytes.error();
  switch (bytes->size()) {
    case 16:
      return NewHashFromBytes(*bytes, MD5);
    case 20:
      return NewHashFromBytes(*bytes, SHA1);
    case 32:
      return NewHashFromBytes(*bytes, SHA256);
    default:
      return ErrUnknownHashType;
  }
}

}  // namespace kelto::hashes
