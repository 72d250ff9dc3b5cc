/*
 * These tests run the conversions in both directions, from text or a digest into an ObjectId and
 * from an ObjectId back to a number, a digest or an error. Each test is built around a table of
 * named cases, and SCOPED_TRACE adds the case name to a failure. The inferred-hash test also reads
 * its result back through TypedIdentifier, so it depends on both directions agreeing. Expected
 * decoder messages are fetched from the hashes library at run time, which pins that errors pass
 * through without pinning their wording.
 */
#include "api/identifier_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/text_form.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;

// The count is of units, not characters: "AB" 32 times gives the 64 digits of a SHA256, "0f" 16
// times the 32 digits of an MD5.
std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The caller names the kind because length alone cannot tell SHA3-256 from SHA256. Pass only text
// that is valid for that kind.
hashes::Hash MustHash(std::string_view hex, hashes::HashType kind) {
  auto h = hashes::NewHashFromString(hex, kind);
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return std::move(h).value();
}

TEST(IdentifierOpsTest, ObjectIdFromInferredHash) {
  struct Case {
    std::string name;
    std::string input;
    oa::ObjectId::IdentifierCase want_case;
    std::string want_text;   // member text on success
    errors::Error want_err;  // sentinel, when the error is one
    bool want_decoder_error = false;
  };
  const std::string upper64 = Repeat("AB", 32);
  // The failing rows fall into two groups. Empty text, 8 digits and 62 digits decode to 0, 4 and
  // 31 bytes, lengths that belong to no inferable kind. An odd digit count (63) and the letter g
  // cannot be decoded at all.
  const Case cases[] = {
      {"64 upper-case digits", upper64, oa::ObjectId::kSha256,
       Repeat("ab", 32)},
      {"32 digits", Repeat("0f", 16), oa::ObjectId::kMd5, Repeat("0f", 16)},
      {"40 digits", Repeat("1a", 20), oa::ObjectId::kSha1, Repeat("1a", 20)},
      {"8 digits", "deadbeef", oa::ObjectId::IDENTIFIER_NOT_SET, "",
       hashes::ErrUnknownHashType},
      {"62 digits", Repeat("a", 62), oa::ObjectId::IDENTIFIER_NOT_SET, "",
       hashes::ErrUnknownHashType},
      {"empty", "", oa::ObjectId::IDENTIFIER_NOT_SET, "",
       hashes::ErrUnknownHashType},
      {"63 digits",
       Repeat("a", 63),
       oa::ObjectId::IDENTIFIER_NOT_SET,
       "",
       {},
       true},
      {"letter g",
       "g" + Repeat("a", 63),
       oa::ObjectId::IDENTIFIER_NOT_SET,
       "",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ObjectIdFromInferredHash(c.input);
    if (c.want_case != oa::ObjectId::IDENTIFIER_NOT_SET) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->identifier_case(), c.want_case);
      // The upper-case row expects lower-case text, so a conversion that merely copied its input
      // would fail here.
      EXPECT_EQ(TypedIdentifier(&*got).hash->HexString(), c.want_text);
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Rows without a sentinel leave want_err at its default, which counts as ok, and so skip this
    // check.
    if (!c.want_err.ok()) {
      EXPECT_EQ(got.error(), c.want_err);  // unchanged, not wrapped
    }
    if (c.want_decoder_error) {
      // The decoder's own error, the same as NewHashFromStringInfer's.
      EXPECT_EQ(got.error().Message(),
                hashes::NewHashFromStringInfer(c.input).error().Message());
      // Callers can tell malformed text from well-formed text of an unknown length.
      EXPECT_FALSE(errors::Is(got.error(), hashes::ErrUnknownHashType));
    }
  }
  auto sha = ObjectIdFromInferredHash(upper64);
  ASSERT_TRUE(sha.ok());
  EXPECT_EQ(TextForm(*sha), "sha256:\"" + Repeat("ab", 32) + "\"");
}

TEST(IdentifierOpsTest, ObjectIdFromHash) {
  const std::string hex32 = Repeat("cd", 32);
  // A SHA3-256 digest is 32 bytes, as is a SHA256 one, so the digest's kind must select the
  // member.
  hashes::Hash sha3 = MustHash(hex32, hashes::SHA3_256);
  auto got = ObjectIdFromHash(sha3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->identifier_case(), oa::ObjectId::kSha3256);
  EXPECT_EQ(got->sha3_256(), hex32);

  hashes::Hash crc = MustHash("0a0b0c0d", hashes::CRC32C);
  struct Case {
    std::string name;
    const hashes::Hash* input;
    std::string want_suffix;
  };
  const Case cases[] = {
      {"crc32c", &crc, "unsupported underlying hash type: hashes.CRC32CHash"},
      {"no digest", nullptr, "unsupported underlying hash type: <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ObjectIdFromHash(c.input);
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().Message();
    // Newf puts the request id in front of the text.
    ASSERT_GE(msg.size(), c.want_suffix.size());
    // Only the end of the message is compared, since the request id in front is not known here.
    EXPECT_EQ(msg.substr(msg.size() - c.want_suffix.size()), c.want_suffix);
    EXPECT_EQ(msg[msg.size() - c.want_suffix.size() - 1], ' ');
  }
}

TEST(IdentifierOpsTest, TypedIdentifierNumericAndHash) {
  const std::string unknown =
      "api: unknown object identifier type in ObjectId.TypedIdentifier";
  oa::ObjectId sha3;
  sha3.set_sha3_256(Repeat("EF", 32));
  oa::ObjectId short_sha256;
  // Forty digits are well-formed SHA1 text. Inference would accept them, so the size error shows
  // that the kind came from the member.
  short_sha256.set_sha256(Repeat("a", 40));
  oa::ObjectId bad_hex;
  bad_hex.set_md5("zz");
  oa::ObjectId id_zero;
  // A oneof member set to 0 still counts as set, so this row expects no error, unlike the empty
  // ObjectId with the same number.
  id_zero.set_id(0);
  oa::ObjectId id_seven;
  id_seven.set_id(7);
  oa::ObjectId empty;
  struct Case {
    std::string name;
    const oa::ObjectId* input;
    int64_t want_numeric;
    std::string want_hex;    // empty: no digest
    std::string want_error;  // empty: no error
    errors::Error want_sentinel;
  };
  const Case cases[] = {
      {"sha3 member", &sha3, 0, Repeat("ef", 32), ""},
      {"sha256 of 40 digits", &short_sha256, 0, "",
       hashes::ErrTypeSizeMismatch.Message(), hashes::ErrTypeSizeMismatch},
      {"not hexadecimal", &bad_hex, 0, "",
       hashes::NewHashFromString("zz", hashes::MD5).error().Message()},
      {"id 0", &id_zero, 0, "", ""},
      {"id 7", &id_seven, 7, "", ""},
      {"no member", &empty, 0, "", unknown},
      {"no ObjectId", nullptr, 0, "", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedId got = TypedIdentifier(c.input);
    EXPECT_EQ(got.numeric, c.want_numeric);
    EXPECT_EQ(got.hash.has_value(), !c.want_hex.empty());
    if (got.hash) {
      EXPECT_EQ(got.hash->HexString(), c.want_hex);
    }
    EXPECT_EQ(got.error.Message(), c.want_error);
    if (!c.want_sentinel.ok()) {
      EXPECT_EQ(got.error, c.want_sentinel);
    }
    EXPECT_EQ(Numeric(c.input), c.want_numeric);
    auto h = Hash(c.input);
    EXPECT_EQ(h.has_value(), !c.want_hex.empty());
  }
  // Inference would have called these 32 bytes SHA256.
  EXPECT_EQ(TypedIdentifier(&sha3).hash->Type(), hashes::SHA3_256);
  // Each failure is a fresh error value.
  EXPECT_FALSE(TypedIdentifier(&empty).error == TypedIdentifier(&empty).error);
}

}  // namespace
}  // namespace kelto::api
