#include "crypto/hashes/sha256.h"

#include <cstdint>
#include <new>
#include <span>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  // SHA-256 is always there: only memory can be missing, and a hash that
  // never started must not pass for one.
  if (md_ == nullptr ||
      EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(md_.get(), data.data(), data.size());
}

std::string Sha256::Finish() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md_.get(), digest, &length);
  return hex::Encode(std::span<const uint8_t>(digest, length));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.Finish();
}

void PrepareSha256() { Sha256Hex(""); }

}  // namespace kelto::hashes
