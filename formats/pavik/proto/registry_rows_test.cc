// Registry rows of the container metadata schema file.
#include <gtest/gtest.h>

#include "api/registry_testing.h"

namespace {

using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

TEST(PavikRegistryTest, File) {
  ExpectSchemaFile(SchemaFileRow{
      .path = "formats/pavik/proto/pavik.proto",
      .package = "orrindale.formats.pavik",
      .syntax = "proto3",
      .go_package = "orrindale/formats/pavik/proto",
      .imports = {"google/protobuf/timestamp.proto"},
      .enums = 2,
      .messages = 6,
      .top_enums = 2,
      .top_messages = 5,
      .oneofs = 0,
      .maps = 1,
  });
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
