// SHA-256 of data given in pieces or at once, as lower-case hex text.
//
//   hashes::Sha256 sha;
//   sha.Update(first);
//   sha.Update(second);
//   std::string hex = sha.Finish();  // == Sha256Hex(first + second)
#ifndef KELTO_CRYPTO_HASHES_SHA256_H_
#define KELTO_CRYPTO_HASHES_SHA256_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace kelto::hashes {

class Sha256 {
 public:
  // Throws std::bad_alloc when there is no memory for the hash's state.
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `data` to what is hashed.
  void Update(std::string_view data);
  // The digest of everything added, as 64 lower-case hex digits. Once only.
  std::string Finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md_;
};

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Sets up the crypto library's SHA-256 now, as the first `Sha256` would.
// The library sets itself up once, on first use, and one whose set-up
// found no memory is left broken: later hashes crash instead of failing.
// A command whose workers hash while memory may run short calls this
// first, on its own thread, while there is memory. Throws std::bad_alloc
// when there is none.
void PrepareSha256();

}  // namespace kelto::hashes

#endif  // KELTO_CRYPTO_HASHES_SHA256_H_
