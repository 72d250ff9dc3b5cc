/*
 * Checks that the path list is sorted and holds a fixed set of core files, and that after
 * registration the pool resolves each listed path, an import and a nested message.
 */
#include "api/register.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kelto::api {
namespace {

TEST(RegisterTest, EveryCoreFileIsListedAndRegistered) {
  const auto& paths = SchemaFilePaths();
  for (const char* path :
       {"api/options.proto", "api/audit.proto", "api/events.proto",
        "api/identifier.proto", "api/token.proto", "api/auth.proto",
        "api/organization.proto", "api/environment.proto",
        "api/user_settings.proto", "api/legal_documents.proto",
        "api/status_details.proto", "api/intake.proto", "api/edr_alert.proto",
        "api/forwarder.proto", "api/intake_policy.proto", "api/asset.proto",
        "api/query.proto"}) {
    // The elements are string_views, so find compares the text and not the pointers.
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  ASSERT_TRUE(RegisterAllSchemas().ok());
  // A second call finds everything built and registers nothing new.
  ASSERT_TRUE(RegisterAllSchemas().ok());
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Asks the pool directly, so the check does not rest on the returned error alone.
  for (std::string_view path : paths) {
    EXPECT_NE(pool->FindFileByName(std::string(path)), nullptr) << path;
  }
  // Imports were built with the importer.
  const auto* query = pool->FindFileByName("api/query.proto");
  ASSERT_NE(query, nullptr);
  // Dependencies keep the order of the import statements, so index 1 is the second import.
  EXPECT_EQ(query->dependency(1)->name(), "api/asset.proto");
  EXPECT_NE(pool->FindMessageTypeByName("orrindale.api.OriginMetadata.Web"),
            nullptr);
}

}  // namespace
}  // namespace kelto::api
