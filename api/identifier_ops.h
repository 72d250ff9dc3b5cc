// Conversions between object identifiers and typed digests.
//
// ObjectIdFromInferredHash and ObjectIdFromHash make an `ObjectId` whose
// member matches the digest's kind, holding its lower-case hexadecimal text;
// TypedIdentifier, Numeric and Hash read an `ObjectId` back. None keeps
// state; all may run on any thread.
#ifndef KELTO_API_IDENTIFIER_OPS_H_
#define KELTO_API_IDENTIFIER_OPS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/identifier.pb.h"
#include "base/errors/error.h"
#include "crypto/hashes/hashes.h"

namespace kelto::api {

// The ObjectId of hexadecimal hash text, its kind inferred from the decoded
// length (MD5, SHA1 or SHA256; never SHA3-256). Fails with the decoder's
// error or hashes::ErrUnknownHashType, unchanged.
errors::Result<orrindale::api::ObjectId> ObjectIdFromInferredHash(
    std::string_view text);

// The ObjectId of an MD5, SHA1, SHA256 or SHA3-256 digest. Any other
// digest, or none (`hash` null), fails with the request-id error of
// "unsupported underlying hash type: %T" (hashes.CRC32CHash, <nil>).
errors::Result<orrindale::api::ObjectId> ObjectIdFromHash(
    const hashes::Hash* hash);
inline errors::Result<orrindale::api::ObjectId> ObjectIdFromHash(
    const hashes::Hash& hash) {
  return ObjectIdFromHash(&hash);
}

// What an ObjectId names: a numeric id or a digest.
struct TypedId {
  int64_t numeric = 0;
  std::optional<hashes::Hash> hash;
  errors::Error error;
};

// The digest of a digest member, read with its member's kind (never
// inferred), or the number of the `id` member. Fails, with 0 and no digest,
// with the decoder's error or hashes::ErrTypeSizeMismatch, or, when no
// member is set or `id` is null, with a fresh "api: unknown object
// identifier type in ObjectId.TypedIdentifier".
TypedId TypedIdentifier(const orrindale::api::ObjectId* id);

// The `id` member's number; 0 in every other case.
int64_t Numeric(const orrindale::api::ObjectId* id);

// The digest of TypedIdentifier when it gave one without error; else none.
std::optional<hashes::Hash> Hash(const orrindale::api::ObjectId* id);

// The type name of a digest kind as "%T" prints it: "hashes.SHA256Hash",
// ...; "<nil>" for no digest.
std::string_view HashTypeName(const hashes::Hash* hash);

}  // namespace kelto::api

#endif  // KELTO_API_IDENTIFIER_OPS_H_
