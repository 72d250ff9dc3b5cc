/*
 * Converts between hash objects and the ObjectId message, whose oneof holds either a hex digest or
 * a numeric id. ObjectIdFromHash fills the oneof member that fits the hash type, and
 * TypedIdentifier reads it back. Numeric and Hash are shortcuts over TypedIdentifier that drop its
 * error.
 */
#include "api/identifier_ops.h"

#include "base/errors/base_error.h"

namespace kelto::api {

namespace oa = orrindale::api;

std::string_view HashTypeName(const hashes::Hash* hash) {
  if (hash == nullptr) return "<nil>";
  const hashes::HashType t = hash->Type();
  if (t == hashes::MD5) return "hashes.MD5Hash";
  if (t == hashes::SHA1) return "hashes.SHA1Hash";
  if (t == hashes::SHA256) return "hashes.SHA256Hash";
  if (t == hashes::SHA3_256) return "hashes.SHA3_256Hash";
  if (t == hashes::CRC32C) return "hashes.CRC32CHash";
  // CRC32C has a name above but no place in ObjectId, so ObjectIdFromHash reports it as
  // "hashes.CRC32CHash" in its error.
  return "hashes.Hash";
}

errors::Result<oa::ObjectId> ObjectIdFromHash(const hashes::Hash* hash) {
  oa::ObjectId id;
  const hashes::HashType t =
      hash != nullptr ? hash->Type() : hashes::HashType();
  // The null checks keep a null hash away from these branches whatever a default HashType equals;
  // it ends in the error, named "<nil>".
  if (hash != nullptr && t == hashes::MD5) {
    id.set_md5(hash->HexString());
  } else if (hash != nullptr && t == hashes::SHA1) {
    id.set_sha1(hash->HexString());
  } else if (hash != nullptr && t == hashes::SHA256) {
    id.set_sha256(hash->HexString());
  } else if (hash != nullptr && t == hashes::SHA3_256) {
    id.set_sha3_256(hash->HexString());
  } else {
    return errors::Newf("unsupported underlying hash type: {}",
                        HashTypeName(hash));
  }
  return id;
}

errors::Result<oa::ObjectId> ObjectIdFromInferredHash(std::string_view text) {
  // Returns the error at once when no hash type can be inferred from the text.
  ASSIGN_OR_RETURN(hashes::Hash hash, hashes::NewHashFromStringInfer(text));
  return ObjectIdFromHash(&hash);
}

TypedId TypedIdentifier(const oa::ObjectId* id) {
  const auto digest = [](const std::string& text, hashes::HashType kind) {
    TypedId out;
    errors::Result<hashes::Hash> h = hashes::NewHashFromString(text, kind);
    if (!h.ok()) {
      out.error = h.error();
    } else {
      out.hash = std::move(h).value();
    }
    return out;
  };
  // A null id is handled like one with no member set and gives the error at the end.
  switch (id != nullptr ? id->identifier_case()
                        : oa::ObjectId::IDENTIFIER_NOT_SET) {
    case oa::ObjectId::kSha256:
      return digest(id->sha256(), hashes::SHA256);
    case oa::ObjectId::kSha1:
      return digest(id->sha1(), hashes::SHA1);
    case oa::ObjectId::kMd5:
      return digest(id->md5(), hashes::MD5);
    case oa::ObjectId::kSha3256:
      return digest(id->sha3_256(), hashes::SHA3_256);
    case oa::ObjectId::kId:
      return TypedId{id->id(), std::nullopt, errors::OK()};
    case oa::ObjectId::IDENTIFIER_NOT_SET:
      break;
  }
  return TypedId{0, std::nullopt,
                 errors::New("api: unknown object identifier type in "
                             "ObjectId.TypedIdentifier")};
}

// Gives 0 for a null or unset id, the same as for a stored 0; call TypedIdentifier to tell them
// apart.
int64_t Numeric(const oa::ObjectId* id) { return TypedIdentifier(id).numeric; }

// Empty for a numeric id too, which is no error but has no hash.
std::optional<hashes::Hash> Hash(const oa::ObjectId* id) {
  TypedId typed = TypedIdentifier(id);
  if (!typed.error.ok()) return std::nullopt;
  return std::move(typed.hash);
}

}  // namespace kelto::api
