// Object content for the download tests: streams of chunks as the server
// sends them, and files as a download leaves them.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_TEST_CONTENT_H_
#define KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_TEST_CONTENT_H_

#include <google/protobuf/unknown_field_set.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plinthwork/frontend/api/objects.pb.h"

namespace kelto::objects::testcontent {

// The content of the file at `path`, as a download left it.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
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
