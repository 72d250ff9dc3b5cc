// The conventions every schema file of the content and frontend packages
// shares, checked on the examples their description gives: index paths
// (map entries count among nested messages), enumeration text, oneof
// getters and getters of absent messages.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "api/enum_text.h"
#include "api/legacy_descriptor.h"
#include "api/mimetra.pb.h"
#include "api/object.pb.h"
#include "api/register.h"
#include "api/registry_testing.h"
#include "api/rule.pb.h"
#include "api/text_form.h"

namespace kelto::api::testing {
namespace {

namespace oa = orrindale::api;
namespace pb = google::protobuf;

TEST(SchemaCodeConventionsTest, IndexPaths) {
  ASSERT_TRUE(RegisterAllSchemas().ok());
  const TypeRow rows[] = {
      {"orrindale.api.Object", {0}},
      {"orrindale.api.RuleStatus", {2}},
      {"orrindale.api.FileMatch.Signer", {2, 0}},
      {"orrindale.api.TagFilter.FilteringType", {1, 0}},
      {"orrindale.plinthwork.frontend.api."
       "ListThreatReportObjectMatchesResponse.EntityIds",
       {7, 1}},
      {"orrindale.api.Trigger.Condition.AVMatch", {0, 0, 0}},
      {"orrindale.api.Trigger.Condition.State", {0, 0, 0}},
  };
  for (const TypeRow& row : rows) ExpectType(row);
  // One compressed descriptor per file, whatever the type.
  const auto* pool = pb::DescriptorPool::generated_pool();
  const auto* signer =
      pool->FindMessageTypeByName("orrindale.api.FileMatch.Signer");
  ASSERT_NE(signer, nullptr);
  const auto* top = signer->file()->message_type(0);
  EXPECT_EQ(LegacyDescriptorOf(signer).compressed.data(),
            LegacyDescriptorOf(top).compressed.data());
}

TEST(SchemaCodeConventionsTest, EnumTextAndGetters) {
  EXPECT_EQ(EnumText(oa::RuleStatus(2)), "STATUS_ACTIVE");
  EXPECT_EQ(EnumText(oa::RuleStatus(9)), "9");
  EXPECT_EQ(EnumText(oa::RuleStatus(-1)), "-1");

  // Getters of an absent message read its default instance.
  const oa::Object& absent = oa::Object::default_instance();
  EXPECT_EQ(absent.sha256(), "");
  EXPECT_EQ(absent.size(), 0);
  EXPECT_EQ(absent.environment_first_seen_size(), 0);

  oa::TimelineRow row;
  row.set_collapsed_asset_count(3);
  EXPECT_EQ(row.collapsed_asset_count(), 3);
  EXPECT_FALSE(row.has_asset_info());
  row.mutable_asset_info();
  EXPECT_EQ(row.collapsed_asset_count(), 0);
  EXPECT_EQ(TextForm(row), "asset_info:{}");
}

}  // namespace
}  // namespace kelto::api::testing
