// Registry rows of the gRPC intake schema file.
#include <gtest/gtest.h>

#include "api/registry_testing.h"

namespace {

using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

TEST(GrpcIntakeRegistryTest, File) {
  ExpectSchemaFile(SchemaFileRow{
      .path = "intake/grpcintake/api/intake.proto",
      .package = "orrindale.plinthwork.intake.grpc.api",
      .syntax = "proto3",
      .go_package = "",
      .imports = {"api/intake.proto", "api/identifier.proto",
                  "api/behavior.proto", "google/protobuf/empty.proto",
                  "google/protobuf/timestamp.proto"},
      .enums = 2,
      .messages = 5,
      .top_enums = 0,
      .top_messages = 5,
      .oneofs = 0,
      .maps = 0,
      .services = 1,
  });
}

TEST(GrpcIntakeRegistryTest, Types) {
  const std::string p = "orrindale.plinthwork.intake.grpc.api.";
  const TypeRow rows[] = {
      {p + "ExpectedAttributes", {0}, 6, 0, 0, 0},
      {p + "ArchiveAttributes", {1}, 5, 0, 1, 0},
      {p + "ArchiveAttributes.Type", {1, 0}, -1, -1, -1, -1, 3},
      {p + "ObjectIntakeMetadata", {2}, 7, 0, 0, 0},
      {p + "ObjectChunk", {3}, 2, 0, 0, 0},
      {p + "AddObjectAck", {4}, 1, 0, 1, 0},
      {p + "AddObjectAck.Message", {4, 0}, -1, -1, -1, -1, 4},
  };
  for (const TypeRow& row : rows) ExpectType(row);
}

}  // namespace
