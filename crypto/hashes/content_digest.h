// The digest that names a piece of content, given in pieces or at once:
// MD5, SHA-1 or SHA-256, as lower-case hex text.
//
//   hashes::ContentDigest md5(hashes::MD5);
//   md5.Update(first);
//   md5.Update(second);
//   errors::Result<std::string> hex = md5.Finish();
//   // == ContentDigestHex(MD5, first + second)
//
// The digest comes from the cryptography library, which can fail: an
// installation without the algorithm, a provider that refuses. `Update`
// stays a plain call on the hot path and keeps the first failure; `Finish`
// reports it, so a failure never passes for a digest.
#ifndef KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_
#define KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "crypto/hashes/hashes.h"

namespace kelto::hashes {

class ContentDigest {
 public:
  // `type` is MD5, SHA1 or SHA256, as the providers of `library` offer it
  // (null: the process's default context; tests pass a context without
  // one). Throws std::bad_alloc when there is no memory for the hash's
  // state.
  explicit ContentDigest(HashType type, OSSL_LIB_CTX* library = nullptr);
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Adds `data` to what is hashed; after a failure, does nothing.
  void Update(std::string_view data);
  // The digest of everything added, as lower-case hex digits, or the first
  // failure of the library: "<kind>: the cryptography library could not
  // <step>: <the library's reason>", the kind as `ContentDigestName` names
  // it. Once only.
  errors::Result<std::string> Finish();

 private:
  // Keeps the failure of `step` with the library's reason for it, which
  // is queued on the failing thread.
  void Fail(std::string_view step);

  struct Free {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
  };
  HashType type_;
  std::unique_ptr<EVP_MD_CTX, Free> md_;
  errors::Error error_;
};

// The digest of kind `type` (MD5, SHA1 or SHA256) of `data`, as lower-case
// hex digits, or ContentDigest::Finish's error.
errors::Result<std::string> ContentDigestHex(HashType type,
                                             std::string_view data);

// The kind of digest that `name` is as hex text of either case: MD5 (32
// digits), SHA1 (40) or SHA256 (64); the invalid kind for any other text.
HashType ContentDigestType(std::string_view name);

// How a message names the kind: "MD5", "SHA-1" or "SHA-256".
std::string_view ContentDigestName(HashType type);

// Sets up the cryptography library's MD5, SHA-1 and SHA-256 now, as the
// first digest of each would. The library sets itself up once, on first
// use, and one whose set-up found no memory is left broken: later hashes
// crash instead of failing. A command whose workers hash while memory may
// run short calls this first, on its own thread, while there is memory.
// Throws std::bad_alloc when there is none.
void PrepareContentDigests();

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_CONTENT_DIGEST_H_
