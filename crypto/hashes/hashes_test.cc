/*
 * Checks how digests are made from bytes and text, which error wins when several could apply, and
 * that a made digest cannot be changed through the vectors around it. Most tests are tables whose
 * rows carry the expected kind or error, with the invalid kind or an empty error choosing the
 * branch that is checked. The rest build digests directly and compare bytes, texts and equality.
 */
#include "crypto/hashes/hashes.h"

#include <gtest/gtest.h>

#include "crypto/hashes/hex.h"

namespace kelto::hashes {
namespace {

// Takes a count of characters, not bytes: Hex(32) decodes to 16 bytes, the size of an MD5.
std::string Hex(size_t chars, char c = 'a') { return std::string(chars, c); }

TEST(HashesTest, InferByLength) {
  struct Case {
    const char* name;
    std::string in;
    HashType want;  // unknown: expect ErrUnknownHashType
  };
  // Eight characters are the 4 bytes of a CRC32C, but inference does not offer that kind, so the
  // row expects a failure.
  const Case cases[] = {
      {"md5", Hex(32), MD5},
      {"sha1", Hex(40), SHA1},
      {"sha256, never sha3", Hex(64), SHA256},
      {"crc32c length", Hex(8), HashType()},
      {"empty", "", HashType()},
      {"sha512 length", Hex(128), HashType()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewHashFromStringInfer(c.in);
    if (c.want == HashType()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), ErrUnknownHashType);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Type(), c.want);
      // Holds because the inputs are already lower case; the text is encoded from the bytes, not
      // kept from the input.
      EXPECT_EQ(got->HexString(), c.in);
    }
  }
}

TEST(HashesTest, FromStringWithKind) {
  HashType unknown;
  struct Case {
    const char* name;
    std::string in;
    HashType type;
    errors::Error want_err;  // empty: success
  };
  // Sixty-four characters can become SHA3_256 here because the caller names the kind. Likewise 32
  // characters with an unknown kind fail, though their 16 bytes would fit MD5.
  const Case cases[] = {
      {"sha3 from 64 chars", Hex(64), SHA3_256, {}},
      {"crc32c", "0a0b0c0d", CRC32C, {}},
      {"empty md5", "", MD5, ErrTypeSizeMismatch},
      {"wrong length sha1", Hex(32), SHA1, ErrTypeSizeMismatch},
      {"unknown kind before length", "", unknown, ErrUnknownHashType},
      {"unknown kind right length", Hex(32), unknown, ErrUnknownHashType},
      {"out of range kind", Hex(32), internal::HashTypeAccess::Make(9),
       ErrUnknownHashType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewHashFromString(c.in, c.type);
    if (c.want_err.ok()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Type(), c.type);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want_err);
    }
  }
}

TEST(HashesTest, DecoderErrorsPassUnchanged) {
  // One input for each way decoding fails: "zz" has a bad character, "abc" has good digits but an
  // odd count.
  for (const char* bad : {"zz", "abc"}) {
    SCOPED_TRACE(bad);
    for (auto got :
         {NewHashFromString(bad, MD5), NewHashFromStringInfer(bad)}) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error(), ErrUnknownHashType);
      EXPECT_NE(got.error(), ErrTypeSizeMismatch);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(got.error().Message().rfind("encoding/hex: ", 0), 0u);
    }
  }
}

TEST(HashesTest, UpperCaseBecomesLowerCase) {
  std::string upper =
      "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  auto h = NewHashFromString(upper, SHA256);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->HexString(),
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(h->String(),
            "sha256: "
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

TEST(HashesTest, BytesAreCopies) {
  std::vector<uint8_t> in = {1, 2, 3, 4};
  auto h = NewHashFromBytes(in, CRC32C);
  ASSERT_TRUE(h.ok());
  // Changing the source after construction, and the returned vector below, must leave the digest
  // as it was.
  in[0] = 9;
  std::vector<uint8_t> out = h->Bytes();
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4}));
  out[1] = 9;
  EXPECT_EQ(h->Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(h->Bytes({7, 8}), (std::vector<uint8_t>{7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(h->String(), "crc32c: 01020304");
}

TEST(HashesTest, Equal) {
  std::vector<uint8_t> sum(32, 0x5a);
  auto a = NewHashFromBytes(sum, SHA256);
  auto b = NewHashFromBytes(sum, SHA256);
  // The same 32 bytes as `a` under another kind, compared in both directions below.
  auto c = NewHashFromBytes(sum, SHA3_256);
  // Only the last byte differs, so a comparison that stopped short would wrongly find `a` and `d`
  // equal.
  sum[31] = 0;
  auto d = NewHashFromBytes(sum, SHA256);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(a->Equal(*c));
  EXPECT_FALSE(c->Equal(*a));
  EXPECT_FALSE(a->Equal(*d));
}

TEST(HashesTest, KindNames) {
  struct Case {
    HashType type;
    std::string want;
    size_t size;
  };
  // The constants run from 1 to 5, so 6 and -1 lie outside them and must act like the default
  // kind, with size 0.
  const Case cases[] = {
      {MD5, "md5", 16},
      {SHA1, "sha1", 20},
      {SHA256, "sha256", 32},
      {SHA3_256, "sha3-256", 32},
      {CRC32C, "crc32c", 4},
      {HashType(), "unknown", 0},
      {internal::HashTypeAccess::Make(6), "unknown", 0},
      {internal::HashTypeAccess::Make(-1), "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.type.String(), c.want);
    EXPECT_EQ(HashSize(c.type), c.size);
  }
  EXPECT_EQ(ErrUnknownHashType.Message(),
            "hashes: The specified hashType is undefined");
  EXPECT_EQ(ErrTypeSizeMismatch.Message(),
            "hashes: The data provided is of an improper length for the "
            "specified hashType");
}

}  // namespace
}  // namespace kelto::hashes
