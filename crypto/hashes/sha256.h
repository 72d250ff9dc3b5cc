// SHA-256 of data given in pieces or at once, as lower-case hex text.
//
//   hashes::Sha256 sha;
//   sha.Update(first);
//   sha.Update(second);
//   errors::Result<std::string> hex = sha.Finish();
//   // == Sha256Hex(first + second)
//
// The SHA-256 kind of `ContentDigest` (content_digest.h), with its failure
// reporting: "SHA-256: the cryptography library could not <step>: <the
// library's reason>".
#ifndef KELTO_CRYPTO_HASHES_SHA256_H_
#define KELTO_CRYPTO_HASHES_SHA256_H_

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "crypto/hashes/content_digest.h"

namespace kelto::hashes {

class Sha256 : public ContentDigest {
 public:
  // The SHA-256 of the process's default library context.
  Sha256() : ContentDigest(SHA256) {}
};

// The SHA-256 of `data` as 64 lower-case hex digits, or Sha256::Finish's
// error.
inline errors::Result<std::string> Sha256Hex(std::string_view data) {
  return ContentDigestHex(SHA256, data);
}

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_SHA256_H_
