// Registry rows of the annotation schemas that the public API imports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

TEST(AnnotationSchemaRegistryTest, Files) {
  const std::string g = "google.api";
  const std::string o = "grpc.gateway.protoc_gen_openapiv2.options";
  const std::vector<std::string> none;
  const std::vector<std::string> descriptor = {
      "google/protobuf/descriptor.proto"};
  const std::vector<std::string> annotations_imports = {"google/api/http.proto",
                                                        descriptor[0]};
  const std::vector<std::string> openapi_imports = {
      descriptor[0], "protoc-gen-openapiv2/options/openapiv2.proto"};
  // Every file is proto3 without file options. path, package, syntax,
  // go_package, imports, enums, messages, top enums, top messages, oneofs,
  // maps, extensions.
  const SchemaFileRow rows[] = {
      {"google/api/http.proto", g, "proto3", "", none, 0, 1, 0, 1, 1, 0},
      {"google/api/annotations.proto", g, "proto3", "", annotations_imports, 0,
       0, 0, 0, 0, 0, 1},
      {"google/api/field_behavior.proto", g, "proto3", "", descriptor, 1, 0, 1,
       0, 0, 0, 1},
      {"google/api/resource.proto", g, "proto3", "", descriptor, 0, 2, 0, 2, 0,
       0, 2},
      {"protoc-gen-openapiv2/options/openapiv2.proto", o, "proto3", "", none, 0,
       3, 0, 3, 0, 0},
      {"protoc-gen-openapiv2/options/annotations.proto", o, "proto3", "",
       openapi_imports, 0, 0, 0, 0, 0, 0, 1},
  };
  for (const SchemaFileRow& row : rows) ExpectSchemaFile(row);
}

}  // namespace
}  // namespace kelto::api::testing
