// Registry rows of the storage service's schema files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

// The import lists are compared in declaration order, so the local variables only shorten the
// paths and must not be sorted.
TEST(KilnaryRegistryTest, Files) {
  const std::string p = "orrindale.kilnary.server.api";
  const std::string go = "orrindale/kilnary/server/api";
  const std::string pavik = "kilnary/server/api/pavik.proto";
  const std::string object = "kilnary/server/api/object.proto";
  const std::string formats = "formats/pavik/proto/pavik.proto";
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::vector<std::string> pavik_imports = {ts, formats};
  const std::vector<std::string> object_imports = {"api/identifier.proto",
                                                   formats, pavik, ts};
  const std::vector<std::string> service_imports = {
      pavik, object, "google/protobuf/empty.proto"};
  // path, package, syntax, go_package, imports, enums, messages, top enums,
  // top messages, oneofs, maps, extensions, services.
  const SchemaFileRow rows[] = {
      {pavik, p, "proto3", go, pavik_imports, 2, 24, 2, 20, 0, 1},
      {object, p, "proto3", go, object_imports, 0, 13, 0, 11, 0, 0},
      {"kilnary/server/api/kilnary.proto", p, "proto3", go, service_imports, 0,
       0, 0, 0, 0, 0, 0, 1},
  };
  for (const SchemaFileRow& row : rows) ExpectSchemaFile(row);
  // Matches the number of rows above, so a new schema file in this package needs a row and a
  // higher count here.
  EXPECT_EQ(RegisteredFilesInPackage(p), 3);
}

TEST(KilnaryRegistryTest, Types) {
  const std::string p = "orrindale.kilnary.server.api.";
  // The braces hold the index path of a type: {19, 0} is the first message nested in the twentieth
  // top-level one. Enums are indexed separately from messages, which is why PavikStatus and Pavik
  // can both be {0}. For messages, the next number is the field count, such as 5 for ObjectHashes.
  const TypeRow rows[] = {
      {p + "PavikStatus", {0}, -1, -1, -1, -1, 8},
      {p + "PalletIdentifier", {1}, -1, -1, -1, -1, 3},
      {p + "Pavik", {0}, 2, 0, 0, 0},
      {p + "NumPaviksInStatus.PalletCount", {4, 0}, 2},
      {p + "GetPaviksContainingObjectsResponse.PaviksEntry", {12, 0}, 2},
      {p + "ObjectId", {13}, 1},
      {p + "GetPaviksResponse.Pavik", {15, 0}, 3},
      {p + "GetPaviksDeletedSinceResponse.Pavik", {19, 0}, 3},
      {p + "ObjectHashes", {0}, 5},
      {p + "ObjectMetadata", {7}, 10, 2, 0, 0},
      {p + "ObjectMetadata.ObjectPavikMetadata", {7, 0}, 9},
      {p + "ObjectMetadata.ObjectStagingMetadata", {7, 1}, 7},
      {p + "DeleteObjectResponse", {10}, 3},
  };
  for (const TypeRow& row : rows) ExpectType(row);
}

}  // namespace
}  // namespace kelto::api::testing
