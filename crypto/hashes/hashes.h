// Typed digests: digest bytes together with their kind, so that a digest is
// never confused with one of another algorithm of the same length.
//
// A `Hash` is an immutable value holding a private copy of the bytes and
// their lower-case hexadecimal text, computed once. Its kind (`Type()`) is
// one of the constants `MD5`, `SHA1`, `SHA256`, `SHA3_256` and `CRC32C`,
// and stands for the digest's concrete kind: callers branch on it. Digests
// are made from bytes or hexadecimal text, checked against the kind's size;
// `NewHashFromStringInfer` picks MD5, SHA1 or SHA256 by length (never
// SHA3-256 or CRC-32C).
#ifndef KELTO_CRYPTO_HASHES_HASHES_H_
#define KELTO_CRYPTO_HASHES_HASHES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::hashes {

namespace internal {
struct HashTypeAccess;
}

// The kind of a digest. Only the constants below exist; the default value
// is the invalid kind "unknown".
class HashType {
 public:
  constexpr HashType() = default;
  // "md5", "sha1", "sha256", "sha3-256", "crc32c", or "unknown".
  std::string_view String() const;
  constexpr int number() const { return n_; }
  friend constexpr bool operator==(HashType a, HashType b) {
    return a.n_ == b.n_;
  }

 private:
  friend struct internal::HashTypeAccess;
  constexpr explicit HashType(int n) : n_(n) {}
  int n_ = 0;
};

namespace internal {
// Makes kinds from numbers: for the constants below and for tests.
struct HashTypeAccess {
  static constexpr HashType Make(int n) { return HashType(n); }
};
}  // namespace internal

inline constexpr HashType MD5 = internal::HashTypeAccess::Make(1);
inline constexpr HashType SHA1 = internal::HashTypeAccess::Make(2);
inline constexpr HashType SHA256 = internal::HashTypeAccess::Make(3);
inline constexpr HashType SHA3_256 = internal::HashTypeAccess::Make(4);
inline constexpr HashType CRC32C = internal::HashTypeAccess::Make(5);

extern const errors::Error ErrUnknownHashType;
extern const errors::Error ErrTypeSizeMismatch;

class Hash {
 public:
  // `prefix` with the digest bytes appended (a fresh copy).
  std::vector<uint8_t> Bytes(std::vector<uint8_t> prefix = {}) const;
  // Same kind and same bytes.
  bool Equal(const Hash& other) const;
  const std::string& HexString() const { return hex_; }
  // "<kind>: <hex>", as in "sha256: 9f86...".
  std::string String() const;
  HashType Type() const { return type_; }

 private:
  friend errors::Result<Hash> NewHashFromBytes(std::span<const uint8_t>,
                                               HashType);
  Hash(std::vector<uint8_t> sum, std::string hex, HashType type)
      : sum_(std::move(sum)), hex_(std::move(hex)), type_(type) {}

  std::vector<uint8_t> sum_;
  std::string hex_;
  HashType type_;
};

// The digest of kind `t` holding a copy of `b`. Fails with
// ErrUnknownHashType for an invalid kind, else ErrTypeSizeMismatch when the
// length is not the kind's size.
errors::Result<Hash> NewHashFromBytes(std::span<const uint8_t> b, HashType t);
// The same from hexadecimal text; the decoder's errors come back unchanged.
errors::Result<Hash> NewHashFromString(std::string_view s, HashType t);
// The same with the kind inferred from the decoded length: 16 MD5, 20 SHA1,
// 32 SHA256; other lengths fail with ErrUnknownHashType.
errors::Result<Hash> NewHashFromStringInfer(std::string_view s);

// The digest size of a kind, or 0 for the invalid kind.
size_t HashSize(HashType t);

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_HASHES_H_
