#include "crypto/hashes/sha256.h"

#include <cstdint>
#include <new>
#include <span>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {

namespace {

// SHA-256 fetched from the library once: a hash started with it takes no
// lookup in the library's shared tables, whose set-up on a thread without
// memory leaves them to crash. Null when the fetch failed; hashes then look
// it up themselves.
const EVP_MD* Fetched() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  const EVP_MD* md = Fetched();
  // SHA-256 is always there: only memory can be missing, and a hash that
  // never started must not pass for one.
  if (md_ == nullptr ||
      EVP_DigestInit_ex(md_.get(), md != nullptr ? md : EVP_sha256(),
                        nullptr) != 1) {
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

void PrepareSha256() {
  Fetched();
  Sha256Hex("");
}

}  // namespace kelto::hashes
