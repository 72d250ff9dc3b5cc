// Registry rows of the HTTP intake schema file.
#include <gtest/gtest.h>

#include "api/registry_testing.h"

namespace {

using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

TEST(HttpIntakeRegistryTest, File) {
  ExpectSchemaFile(SchemaFileRow{
      .path = "intake/httpintake/api/intake.proto",
      .package = "orrindale.plinthwork.intake.http.api",
      .syntax = "proto3",
      .go_package = "",
      .imports = {"api/identifier.proto", "api/behavior.proto",
                  "api/intake.proto", "google/protobuf/timestamp.proto"},
      .enums = 3,
      .messages = 8,
      .top_enums = 0,
      .top_messages = 6,
      .oneofs = 1,
      .maps = 2,
  });
}

TEST(HttpIntakeRegistryTest, Types) {
  const std::string p = "orrindale.plinthwork.intake.http.api.";
  const TypeRow rows[] = {
      {p + "ObjectId", {0}, 3, 0, 0, 1},
      {p + "File", {2}, 10, 0, 1, 0},
      {p + "File.Format", {2, 0}, -1, -1, -1, -1, 4},
      {p + "FileAction", {4}, 8, 2, 2, 0},
      {p + "FileAction.FieldsEntry", {4, 0}, 2},
      {p + "FileAction.HeadersEntry", {4, 1}, 2},
      {p + "FileAction.Action", {4, 0}, -1, -1, -1, -1, 4},
      {p + "FileAction.Method", {4, 1}, -1, -1, -1, -1, 2},
      {p + "ObjectIntakeResponse", {5}, 1},
  };
  for (const TypeRow& row : rows) ExpectType(row);
}

}  // namespace
