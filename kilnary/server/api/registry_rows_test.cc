// Registry rows of the storage service's schema files.
#include <gtest/gtest.h>

#include "api/registry_testing.h"

namespace {

using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::RegisteredFilesInPackage;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

TEST(KilnaryRegistryTest, Files) {
  const SchemaFileRow rows[] = {
      {.path = "kilnary/server/api/pavik.proto",
       .package = "orrindale.kilnary.server.api",
       .syntax = "proto3",
       .go_package = "orrindale/kilnary/server/api",
       .imports = {"google/protobuf/timestamp.proto",
                   "formats/pavik/proto/pavik.proto"},
       .enums = 2,
       .messages = 24,
       .top_enums = 2,
       .top_messages = 20,
       .oneofs = 0,
       .maps = 1},
      {.path = "kilnary/server/api/object.proto",
       .package = "orrindale.kilnary.server.api",
       .syntax = "proto3",
       .go_package = "orrindale/kilnary/server/api",
       .imports = {"api/identifier.proto", "formats/pavik/proto/pavik.proto",
                   "kilnary/server/api/pavik.proto",
                   "google/protobuf/timestamp.proto"},
       .enums = 0,
       .messages = 13,
       .top_enums = 0,
       .top_messages = 11,
       .oneofs = 0,
       .maps = 0},
      {.path = "kilnary/server/api/kilnary.proto",
       .package = "orrindale.kilnary.server.api",
       .syntax = "proto3",
       .go_package = "orrindale/kilnary/server/api",
       .imports = {"kilnary/server/api/pavik.proto",
                   "kilnary/server/api/object.proto",
                   "google/protobuf/empty.proto"},
       .enums = 0,
       .messages = 0,
       .top_enums = 0,
       .top_messages = 0,
       .oneofs = 0,
       .maps = 0,
       .services = 1},
  };
  for (const SchemaFileRow& row : rows) ExpectSchemaFile(row);
  EXPECT_EQ(RegisteredFilesInPackage("orrindale.kilnary.server.api"), 3);
}

TEST(KilnaryRegistryTest, Types) {
  const std::string p = "orrindale.kilnary.server.api.";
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
