/*
 * Looks up each path of a build-made list in the generated pool and returns an error at the first
 * one the pool cannot find.
 */
#include "api/register.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace kelto::api {

const std::vector<std::string_view>& SchemaFilePaths() {
  // Never deleted, so the list stays valid through static destruction.
  static const auto* paths = new std::vector<std::string_view>{
#include "api/schema_files.inc"
  };
  return *paths;
}

errors::Error RegisterAllSchemas() {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view path : SchemaFilePaths()) {
    if (pool->FindFileByName(std::string(path)) == nullptr) {
      return errors::Errorf("schema: file \"{}\" is not registered", path);
    }
  }
  return errors::OK();
}

}  // namespace kelto::api
