// Registry rows of the HTTP intake schema file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

TEST(HttpIntakeRegistryTest, File) {
  const std::vector<std::string> imports = {
      "api/identifier.proto", "api/behavior.proto", "api/intake.proto",
      "google/protobuf/timestamp.proto"};
  // path, package, syntax, go_package (none), imports, enums, messages, top
  // enums, top messages, oneofs, maps.
  ExpectSchemaFile({"intake/httpintake/api/intake.proto",
                    "orrindale.plinthwork.intake.http.api", "proto3", "",
                    imports, 3, 8, 0, 6, 1, 2});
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
}  // namespace kelto::api::testing
