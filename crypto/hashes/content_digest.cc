#include "crypto/hashes/content_digest.h"

#include <cstdint>
#include <span>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {
namespace {

const EVP_MD* Algorithm(HashType type) {
  if (type == MD5) return EVP_md5();
  if (type == SHA1) return EVP_sha1();
  return EVP_sha256();
}

}  // namespace

ContentDigest::ContentDigest(HashType type) : md_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(md_.get(), Algorithm(type), nullptr);
}

void ContentDigest::Update(std::string_view data) {
  EVP_DigestUpdate(md_.get(), data.data(), data.size());
}

std::string ContentDigest::Finish() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md_.get(), digest, &length);
  return hex::Encode(std::span<const uint8_t>(digest, length));
}

std::string ContentDigestHex(HashType type, std::string_view data) {
  ContentDigest digest(type);
  digest.Update(data);
  return digest.Finish();
}

HashType ContentDigestType(std::string_view name) {
  errors::Result<Hash> hash = NewHashFromStringInfer(name);
  if (!hash.ok()) return HashType();
  return hash->Type();
}

std::string_view ContentDigestName(HashType type) {
  if (type == MD5) return "MD5";
  if (type == SHA1) return "SHA-1";
  if (type == SHA256) return "SHA-256";
  return "unknown";
}

}  // namespace kelto::hashes
