/*
 * Pins the digests of fixed inputs, the error text when the library offers no algorithm, and the
 * rule that tells a kind from its hex text. Each input goes through ContentDigestHex and again
 * through a ContentDigest fed in small pieces, and both must meet the same expected text. The
 * failing case uses a library context of its own, so the default one stays untouched.
 */
#include "crypto/hashes/content_digest.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <memory>
#include <string>

#include "crypto/hashes/sha256.h"

namespace kelto::hashes {
namespace {

TEST(ContentDigestTest, EachKindWholeAndInPiecesAlike) {
  const struct {
    HashType type;
    std::string data;
    std::string want;
  } cases[] = {
      {MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {MD5, "hello", "5d41402abc4b2a76b9719d911017c592"},
      {MD5, std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
      {SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {SHA1, "hello", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {SHA1, std::string(1000, 'a'),
       "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
      {SHA256, "hello",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {SHA256, std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.String()) + " " + c.data.substr(0, 10));
    errors::Result<std::string> whole = ContentDigestHex(c.type, c.data);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(*whole, c.want);
    // SHA-256 has a second entry point, which must give the same text.
    if (c.type == SHA256) {
      errors::Result<std::string> sha256 = Sha256Hex(c.data);
      ASSERT_TRUE(sha256.ok()) << sha256.error().Message();
      EXPECT_EQ(*sha256, c.want);
    }
    ContentDigest pieces(c.type);
    // Seven does not divide 1000, so the long inputs end in a short piece: 142 pieces of 7 bytes,
    // then one of 6. Empty data makes no Update call, which checks Finish on an unfed digest.
    for (size_t i = 0; i < c.data.size(); i += 7) {
      pieces.Update(std::string_view(c.data).substr(i, 7));
    }
    errors::Result<std::string> got = pieces.Finish();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// A library whose only provider offers no algorithm, as an installation
// without its default provider: each kind fails by its own name with the
// library's reason instead of passing off an empty text, and hashing on
// does no harm.
TEST(ContentDigestTest, LibraryWithoutTheAlgorithmNamesTheKind) {
  struct FreeLibrary {
    void operator()(OSSL_LIB_CTX* l) const { OSSL_LIB_CTX_free(l); }
  };
  std::unique_ptr<OSSL_LIB_CTX, FreeLibrary> library(OSSL_LIB_CTX_new());
  ASSERT_NE(library, nullptr);
  // Once a provider is loaded explicitly, OpenSSL no longer falls back to its default provider in
  // this context, so no algorithm can be found.
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(library.get(), "null");
  ASSERT_NE(null_provider, nullptr);
  const struct {
    HashType type;
    std::string want;
  } cases[] = {
      {MD5, "MD5: the cryptography library could not find MD5: "},
      {SHA1, "SHA-1: the cryptography library could not find SHA-1: "},
      {SHA256, "SHA-256: the cryptography library could not find SHA-256: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ContentDigest digest(c.type, library.get());
    digest.Update("hello");
    // One more call after the failure must neither crash nor replace the kept error.
    digest.Update("");
    errors::Result<std::string> got = digest.Finish();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              c.want + "error:0308010C:digital envelope routines::unsupported");
    // The reason was taken off this thread's queue: it does not show up in
    // the next failure of anything else.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // Unloaded while its context still exists; the context is freed when `library` leaves the scope.
  OSSL_PROVIDER_unload(null_provider);
}

// Length alone does not make a name: 63 digits and a 'g' are 64 characters, and 39 digits and a
// space are 40, yet both give the invalid kind. The 22 mixed digits plus 42 nines make a valid 64.
TEST(ContentDigestTest, TypeOfANameByItsHexLength) {
  const struct {
    std::string name;
    HashType want;
  } cases[] = {
      {std::string(32, 'a'), MD5},
      {std::string(40, 'B'), SHA1},
      {"0123456789abcdefABCDEF" + std::string(42, '9'), SHA256},
      {std::string(63, 'a') + "g", HashType()},
      {std::string(39, 'a') + " ", HashType()},
      {std::string(48, 'a'), HashType()},  // SHA-224's length: not a name
      {std::string(31, 'a'), HashType()},
      {"object-1", HashType()},
      {"", HashType()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDigestType(c.name), c.want);
  }
}

}  // namespace
}  // namespace kelto::hashes
