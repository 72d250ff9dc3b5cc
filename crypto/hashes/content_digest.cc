#include "crypto/hashes/content_digest.h"

#include <openssl/err.h>

#include <cstdint>
#include <new>
#include <span>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {
namespace {

// The algorithm's name among the library's providers.
const char* AlgorithmName(HashType type) {
  if (type == MD5) return "MD5";
  if (type == SHA1) return "SHA1";
  return "SHA2-256";
}

// The algorithm of `type` fetched from the default library context once:
// a hash started with it takes no lookup in the library's shared tables,
// whose set-up on a thread without memory leaves them to crash. Null when
// the fetch failed; hashes then look it up themselves, so that the
// library's reason for the failure is queued on their own thread.
const EVP_MD* Fetched(HashType type) {
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 =
      EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (type == MD5) return md5;
  if (type == SHA1) return sha1;
  return sha256;
}

}  // namespace

ContentDigest::ContentDigest(HashType type, OSSL_LIB_CTX* library)
    : type_(type), md_(EVP_MD_CTX_new()) {
  // Only memory can keep a context from being made, and a hash that never
  // started must not pass for one.
  if (md_ == nullptr) throw std::bad_alloc();
  const EVP_MD* algorithm = library == nullptr ? Fetched(type) : nullptr;
  EVP_MD* own = nullptr;
  if (algorithm == nullptr) {
    own = EVP_MD_fetch(library, AlgorithmName(type), nullptr);
    algorithm = own;
  }
  if (algorithm == nullptr) {
    Fail("find " + std::string(ContentDigestName(type)));
    return;
  }
  // The context keeps its own reference to the algorithm.
  const bool started = EVP_DigestInit_ex2(md_.get(), algorithm, nullptr) == 1;
  EVP_MD_free(own);
  if (!started) Fail("start the digest");
}

void ContentDigest::Fail(std::string_view step) {
  const unsigned long code = ERR_get_error();
  std::string reason = "no reason given";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reason = text;
  }
  ERR_clear_error();
  error_ = errors::Errorf("{}: the cryptography library could not {}: {}",
                          ContentDigestName(type_), step, reason);
}

void ContentDigest::Update(std::string_view data) {
  if (!error_.ok()) return;
  if (EVP_DigestUpdate(md_.get(), data.data(), data.size()) != 1) {
    Fail("hash the data");
  }
}

errors::Result<std::string> ContentDigest::Finish() {
  if (!error_.ok()) return error_;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) {
    Fail("finish the digest");
    return error_;
  }
  return hex::Encode(std::span<const uint8_t>(digest, length));
}

errors::Result<std::string> ContentDigestHex(HashType type,
                                             std::string_view data) {
  ContentDigest digest(type);
  digest.Update(data);
  return digest.Finish();
}

HashType ContentDigestType(std::string_view name) {
  errors::Result<Hash> hash = NewHashFromStringInfer(name);
  if (!hash.ok()) return HashType();
  return hash->Type();
}

void PrepareContentDigests() {
  for (HashType type : {MD5, SHA1, SHA256}) {
    Fetched(type);
    [[maybe_unused]] errors::Result<std::string> digest =
        ContentDigestHex(type, "");
  }
}

std::string_view ContentDigestName(HashType type) {
  if (type == MD5) return "MD5";
  if (type == SHA1) return "SHA-1";
  if (type == SHA256) return "SHA-256";
  return "unknown";
}

}  // namespace kelto::hashes
