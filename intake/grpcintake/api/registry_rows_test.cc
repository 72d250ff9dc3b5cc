// Registry rows of the gRPC intake schema file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

TEST(GrpcIntakeRegistryTest, File) {
  const std::vector<std::string> imports = {
      "api/intake.proto", "api/identifier.proto", "api/behavior.proto",
      "google/protobuf/empty.proto", "google/protobuf/timestamp.proto"};
  // path, package, syntax, go_package (none), imports, enums, messages, top
  // enums, top messages, oneofs, maps, extensions, services.
  ExpectSchemaFile({"intake/grpcintake/api/intake.proto",
                    "orrindale.plinthwork.intake.grpc.api", "proto3", "",
                    imports, 2, 5, 0, 5, 0, 0, 0, 1});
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
}  // namespace kelto::api::testing
