// Digests for tests, which want the text itself: a library that cannot
// compute one fails the test where the digest was asked for.
#ifndef KELTO_TESTING_SHA256_HEX_H_
#define KELTO_TESTING_SHA256_HEX_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "crypto/hashes/content_digest.h"
#include "crypto/hashes/sha256.h"

namespace kelto::testutil {

// The digest in `digest`; on its error, a test failure and the error's
// text, which matches no digest.
inline std::string DigestText(errors::Result<std::string> digest) {
  if (digest.ok()) return std::move(digest).value();
  ADD_FAILURE() << digest.error().Message();
  return digest.error().Message();
}

// The SHA-256 of `data` as 64 lower-case hex digits, as DigestText.
inline std::string Sha256Hex(std::string_view data) {
  return DigestText(hashes::Sha256Hex(data));
}

// The digest of kind `type` of `data` as lower-case hex digits, as
// DigestText.
inline std::string DigestHex(hashes::HashType type, std::string_view data) {
  return DigestText(hashes::ContentDigestHex(type, data));
}

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_SHA256_HEX_H_
