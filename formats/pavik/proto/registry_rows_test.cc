// Registry rows of the container metadata schema file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

TEST(PavikRegistryTest, File) {
  const std::vector<std::string> imports = {"google/protobuf/timestamp.proto"};
  // path, package, syntax, go_package, imports, enums, messages, top enums,
  // top messages, oneofs, maps.
  ExpectSchemaFile(
      {"formats/pavik/proto/pavik.proto", "orrindale.formats.pavik", "proto3",
       "orrindale/formats/pavik/proto", imports, 2, 6, 2, 5, 0, 1});
}

TEST(PavikRegistryTest, Types) {
  const std::string p = "orrindale.formats.pavik.";
  const TypeRow rows[] = {
      {p + "CompressionSchemes", {0}, -1, -1, -1, -1, 6},
      {p + "EncryptionSchemes", {1}, -1, -1, -1, -1, 4},
      {p + "ObjectHashes", {0}, 4},
      {p + "ObjectMetadata", {1}, 8},
      {p + "ObjectKeyPack", {2}, 2},
      {p + "PavikKeyPack", {3}, 1, 1, 0, 0},
      {p + "PavikKeyPack.ObjectKeysEntry", {3, 0}, 2},
      {p + "MetadataContainer", {4}, 2},
  };
  for (const TypeRow& row : rows) ExpectType(row);
}

}  // namespace
}  // namespace kelto::api::testing
