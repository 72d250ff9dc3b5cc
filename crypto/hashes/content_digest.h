// The digest that names a piece of content, given in pieces or at once:
// MD5, SHA-1 or SHA-256, as lower-case hex text.
//
//   hashes::ContentDigest md5(hashes::MD5);
//   md5.Update(first);
//   md5.Update(second);
//   std::string hex = md5.Finish();  // == ContentDigestHex(MD5, first +
//   second)
//
// The same streaming as `Sha256` (sha256.h), for every kind a name may be.
#ifndef KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_
#define KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/hashes/hashes.h"

namespace kelto::hashes {

class ContentDigest {
 public:
  // `type` is MD5, SHA1 or SHA256.
  explicit ContentDigest(HashType type);
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Adds `data` to what is hashed.
  void Update(std::string_view data);
  // The digest of everything added, as lower-case hex digits. Once only.
  std::string Finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md_;
};

// The digest of kind `type` (MD5, SHA1 or SHA256) of `data`, as lower-case
// hex digits.
std::string ContentDigestHex(HashType type, std::string_view data);

// The kind of digest that `name` is as hex text of either case: MD5 (32
// digits), SHA1 (40) or SHA256 (64); the invalid kind for any other text.
HashType ContentDigestType(std::string_view name);

// How a message names the kind: "MD5", "SHA-1" or "SHA-256".
std::string_view ContentDigestName(HashType type);

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_
