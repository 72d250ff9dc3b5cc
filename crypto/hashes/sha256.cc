#include "crypto/hashes/sha256.h"

#include <openssl/err.h>

#include <cstdint>
#include <span>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {

Sha256::Sha256(OSSL_LIB_CTX* library) : md_(EVP_MD_CTX_new()) {
  if (md_ == nullptr) {
    Fail("allocate a digest");
    return;
  }
  EVP_MD* sha256 = EVP_MD_fetch(library, "SHA2-256", nullptr);
  if (sha256 == nullptr) {
    Fail("find SHA-256");
    return;
  }
  // The context keeps its own reference to the algorithm.
  const bool started = EVP_DigestInit_ex2(md_.get(), sha256, nullptr) == 1;
  EVP_MD_free(sha256);
  if (!started) Fail("start the digest");
}

void Sha256::Fail(std::string_view step) {
  const unsigned long code = ERR_get_error();
  std::string reason = "no reason given";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  ERR_clear_error();
  error_ = errors::Errorf("SHA-256: the cryptography library could not {}: {}",
                          step, reason);
}

void Sha256::Update(std::string_view data) {
  if (!error_.ok()) return;
  if (EVP_DigestUpdate(md_.get(), data.data(), data.size()) != 1) {
    Fail("hash the data");
  }
}

errors::Result<std::string> Sha256::Finish() {
  if (!error_.ok()) return error_;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) {
    Fail("finish the digest");
    return error_;
  }
  return hex::Encode(std::span<const uint8_t>(digest, length));
}

errors::Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.Finish();
}

}  // namespace kelto::hashes
