// SHA-256 of data given in pieces or at once, as lower-case hex text.
//
//   hashes::Sha256 sha;
//   sha.Update(first);
//   sha.Update(second);
//   errors::Result<std::string> hex = sha.Finish();
//   // == Sha256Hex(first + second)
//
// The digest comes from the cryptography library, which can fail: an
// installation without the algorithm, a provider that refuses. `Update`
// stays a plain call on the hot path and keeps the first failure; `Finish`
// reports it, so a failure never passes for a digest.
#ifndef KELTO_CRYPTO_HASHES_SHA256_H_
#define KELTO_CRYPTO_HASHES_SHA256_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::hashes {

class Sha256 {
 public:
  // The SHA-256 of the process's default library context.
  Sha256() : Sha256(nullptr) {}
  // The SHA-256 that `library`'s providers offer (null: the default
  // context); tests pass a context without one.
  explicit Sha256(OSSL_LIB_CTX* library);
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `data` to what is hashed; after a failure, does nothing.
  void Update(std::string_view data);
  // The digest of everything added, as 64 lower-case hex digits, or the
  // first failure of the library: "SHA-256: the cryptography library could
  // not <step>: <the library's reason>". Once only.
  errors::Result<std::string> Finish();

 private:
  // Keeps the failure of `step` with the library's reason for it, which
  // is queued on the failing thread.
  void Fail(std::string_view step);

  struct Free {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md_;
  errors::Error error_;
};

// The SHA-256 of `data` as 64 lower-case hex digits, or Sha256::Finish's
// error.
errors::Result<std::string> Sha256Hex(std::string_view data);

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_SHA256_H_
