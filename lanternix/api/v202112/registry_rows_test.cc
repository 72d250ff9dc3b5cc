// Registry rows of the annotation schemas that the public API imports.
#include <gtest/gtest.h>

#include "api/registry_testing.h"

namespace {

using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::SchemaFileRow;

TEST(AnnotationSchemaRegistryTest, Files) {
  const std::string kDescriptor = "google/protobuf/descriptor.proto";
  const SchemaFileRow rows[] = {
      {.path = "google/api/http.proto",
       .package = "google.api",
       .syntax = "proto3",
       .imports = {},
       .enums = 0,
       .messages = 1,
       .top_enums = 0,
       .top_messages = 1,
       .oneofs = 1,
       .maps = 0},
      {.path = "google/api/annotations.proto",
       .package = "google.api",
       .syntax = "proto3",
       .imports = {"google/api/http.proto", kDescriptor},
       .enums = 0,
       .messages = 0,
       .top_enums = 0,
       .top_messages = 0,
       .oneofs = 0,
       .maps = 0,
       .extensions = 1},
      {.path = "google/api/field_behavior.proto",
       .package = "google.api",
       .syntax = "proto3",
       .imports = {kDescriptor},
       .enums = 1,
       .messages = 0,
       .top_enums = 1,
       .top_messages = 0,
       .oneofs = 0,
       .maps = 0,
       .extensions = 1},
      {.path = "google/api/resource.proto",
       .package = "google.api",
       .syntax = "proto3",
       .imports = {kDescriptor},
       .enums = 0,
       .messages = 2,
       .top_enums = 0,
       .top_messages = 2,
       .oneofs = 0,
       .maps = 0,
       .extensions = 2},
      {.path = "protoc-gen-openapiv2/options/openapiv2.proto",
       .package = "grpc.gateway.protoc_gen_openapiv2.options",
       .syntax = "proto3",
       .imports = {},
       .enums = 0,
       .messages = 3,
       .top_enums = 0,
       .top_messages = 3,
       .oneofs = 0,
       .maps = 0},
      {.path = "protoc-gen-openapiv2/options/annotations.proto",
       .package = "grpc.gateway.protoc_gen_openapiv2.options",
       .syntax = "proto3",
       .imports = {kDescriptor, "protoc-gen-openapiv2/options/openapiv2.proto"},
       .enums = 0,
       .messages = 0,
       .top_enums = 0,
       .top_messages = 0,
       .oneofs = 0,
       .maps = 0,
       .extensions = 1},
  };
  for (const SchemaFileRow& row : rows) ExpectSchemaFile(row);
}

}  // namespace
