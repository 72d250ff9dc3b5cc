#include "crypto/hashes/sha256.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <memory>
#include <string>

namespace kelto::hashes {
namespace {

TEST(Sha256Test, WholeAndInPiecesAlike) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hello",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 10));
    errors::Result<std::string> whole = Sha256Hex(c.data);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(*whole, c.want);
    Sha256 pieces;
    for (size_t i = 0; i < c.data.size(); i += 7) {
      pieces.Update(std::string_view(c.data).substr(i, 7));
    }
    errors::Result<std::string> got = pieces.Finish();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A library whose only provider offers no algorithm, as an installation
// without its default provider: the digest fails with the library's reason
// instead of passing off an empty text, and hashing on does no harm.
TEST(Sha256Test, LibraryWithoutTheAlgorithm) {
  struct FreeLibrary {
    void operator()(OSSL_LIB_CTX* l) const { OSSL_LIB_CTX_free(l); }
  };
  std::unique_ptr<OSSL_LIB_CTX, FreeLibrary> library(OSSL_LIB_CTX_new());
  ASSERT_NE(library, nullptr);
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(library.get(), "null");
  ASSERT_NE(null_provider, nullptr);

  Sha256 sha(library.get());
  sha.Update("hello");
  sha.Update("");
  errors::Result<std::string> got = sha.Finish();

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "SHA-256: the cryptography library could not find SHA-256: "
            "error:0308010C:digital envelope routines::unsupported");
  // The reason was taken off this thread's queue: it does not show up in
  // the next failure of anything else.
  EXPECT_EQ(ERR_peek_error(), 0u);
  OSSL_PROVIDER_unload(null_provider);
}

}  // namespace
}  // namespace kelto::hashes
