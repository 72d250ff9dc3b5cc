// Object content for the download tests: streams of chunks and the names
// (SHA-256 digests) of what they hold.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_TEST_CONTENT_H_
#define KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_TEST_CONTENT_H_

#include <google/protobuf/unknown_field_set.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "plinthwork/frontend/api/objects.pb.h"

namespace kelto::objects::testcontent {

// The SHA-256 of `data` in lower-case hex: the name of an object holding it.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

// One stream chunk per part, in order.
inline std::vector<::orrindale::plinthwork::frontend::api::ObjectChunk> Chunks(
    const std::vector<std::string>& parts) {
  std::vector<::orrindale::plinthwork::frontend::api::ObjectChunk> out;
  for (const std::string& p : parts) out.emplace_back().set_data(p);
  return out;
}

// A chunk holding `data` that no receiver can decode: it also carries a
// field numbered 0, which the encoding does not allow (bytes damaged on the
// way look the same to the receiver).
inline ::orrindale::plinthwork::frontend::api::ObjectChunk UndecodableChunk(
    const std::string& data) {
  ::orrindale::plinthwork::frontend::api::ObjectChunk chunk;
  chunk.set_data(data);
  chunk.GetReflection()->MutableUnknownFields(&chunk)->AddVarint(0, 1);
  return chunk;
}

}  // namespace kelto::objects::testcontent

#endif  // KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_TEST_CONTENT_H_
