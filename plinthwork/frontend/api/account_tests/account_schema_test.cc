// Descriptor rows, wire bytes and client stubs of the frontend's account and
// administration schema files.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/enum_text.h"
#include "api/registry_testing.h"
#include "api/text_form.h"
#include "plinthwork/frontend/api/asset_management.pb.h"
#include "plinthwork/frontend/api/assets.pb.h"
#include "plinthwork/frontend/api/auth.grpc.pb.h"
#include "plinthwork/frontend/api/dashboard.pb.h"
#include "plinthwork/frontend/api/edr.pb.h"
#include "plinthwork/frontend/api/environments.grpc.pb.h"
#include "plinthwork/frontend/api/intake.pb.h"
#include "plinthwork/frontend/api/legal_documents.pb.h"
#include "plinthwork/frontend/api/notifications.pb.h"
#include "plinthwork/frontend/api/organizations.grpc.pb.h"
#include "plinthwork/frontend/api/preference.pb.h"
#include "plinthwork/frontend/api/triggers.pb.h"
#include "plinthwork/frontend/api/user.grpc.pb.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orrindale::plinthwork::frontend::api {
namespace {

namespace pb = google::protobuf;
using kelto::api::EnumText;
using kelto::api::TextForm;
using kelto::api::testing::AllMessages;
using kelto::api::testing::Hex;
using kelto::api::testing::Unhex;

// Carries no trailing dot; users that build full names add it.
constexpr char kPackage[] = "orrindale.plinthwork.frontend.api";

const pb::DescriptorPool* Pool() {
  return pb::DescriptorPool::generated_pool();
}

// The thirteen schema files these tests cover. The vector is allocated once and left undestroyed
// on purpose, so no destructor runs at program exit. A file added here also needs a row in
// FileRows.
const std::vector<std::string>& AccountFiles() {
  static const auto* files = new std::vector<std::string>{
      "plinthwork/frontend/api/asset_management.proto",
      "plinthwork/frontend/api/assets.proto",
      "plinthwork/frontend/api/auth.proto",
      "plinthwork/frontend/api/dashboard.proto",
      "plinthwork/frontend/api/edr.proto",
      "plinthwork/frontend/api/environments.proto",
      "plinthwork/frontend/api/intake.proto",
      "plinthwork/frontend/api/legal_documents.proto",
      "plinthwork/frontend/api/notifications.proto",
      "plinthwork/frontend/api/organizations.proto",
      "plinthwork/frontend/api/preference.proto",
      "plinthwork/frontend/api/triggers.proto",
      "plinthwork/frontend/api/user.proto"};
  return *files;
}

TEST(AccountSchemaTest, FileRows) {
  using kelto::api::testing::ExpectSchemaFile;
  using kelto::api::testing::SchemaFileRow;
  const std::string empty = "google/protobuf/empty.proto";
  const std::string mask = "google/protobuf/field_mask.proto";
  const std::string ts = "google/protobuf/timestamp.proto";
  // path, package, syntax, go_package (none), imports, enums, messages, top
  // enums, top messages, oneofs, maps, extensions, services.
  const std::vector<SchemaFileRow> rows = {
      {"plinthwork/frontend/api/asset_management.proto",
       kPackage,
       "proto3",
       "",
       {"api/forwarder.proto", "api/asset.proto", "api/query.proto",
        "plinthwork/frontend/api/query.proto", "api/identifier.proto",
        "api/intake_policy.proto", empty},
       0,
       26,
       0,
       26,
       4,
       0,
       0,
       1},
      {"plinthwork/frontend/api/assets.proto",
       kPackage,
       "proto3",
       "",
       {"api/asset.proto", "api/identifier.proto"},
       0,
       15,
       0,
       13,
       0,
       1,
       0,
       1},
      {"plinthwork/frontend/api/auth.proto",
       kPackage,
       "proto3",
       "",
       {"api/auth.proto", "api/identifier.proto", empty},
       0,
       8,
       0,
       8,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/dashboard.proto",
       kPackage,
       "proto3",
       "",
       {"api/coverage.proto", "api/object.proto", "api/identifier.proto",
        empty},
       0,
       4,
       0,
       4,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/edr.proto",
       kPackage,
       "proto3",
       "",
       {"api/identifier.proto", "api/intake.proto", empty, mask},
       0,
       10,
       0,
       10,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/environments.proto",
       kPackage,
       "proto3",
       "",
       {"api/environment.proto", "api/identifier.proto", "api/auth.proto",
        empty},
       0,
       5,
       0,
       5,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/intake.proto",
       kPackage,
       "proto3",
       "",
       {"api/intake.proto", empty},
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/legal_documents.proto",
       kPackage,
       "proto3",
       "",
       {"api/legal_documents.proto"},
       1,
       4,
       0,
       4,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/notifications.proto",
       kPackage,
       "proto3",
       "",
       {ts},
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       0},
      {"plinthwork/frontend/api/organizations.proto",
       kPackage,
       "proto3",
       "",
       {"api/auth.proto", "api/identifier.proto", "api/organization.proto"},
       0,
       15,
       0,
       15,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/preference.proto",
       kPackage,
       "proto3",
       "",
       {"api/auth.proto", "api/preference.proto", empty},
       0,
       6,
       0,
       5,
       0,
       1,
       0,
       1},
      {"plinthwork/frontend/api/triggers.proto",
       kPackage,
       "proto3",
       "",
       {"api/identifier.proto", "api/trigger.proto", ts, empty, mask},
       0,
       11,
       0,
       11,
       0,
       0,
       0,
       1},
      {"plinthwork/frontend/api/user.proto",
       kPackage,
       "proto3",
       "",
       {"api/user_settings.proto", "api/auth.proto", "api/environment.proto",
        "api/organization.proto", empty},
       0,
       3,
       0,
       3,
       0,
       0,
       0,
       1},
  };
  // Catches a file that was added to one list and not to the other. Only the sizes are compared,
  // not the paths.
  ASSERT_EQ(rows.size(), AccountFiles().size());
  for (const SchemaFileRow& row : rows) ExpectSchemaFile(row);
  // These thirteen and the thirteen content and analysis files.
  EXPECT_EQ(kelto::api::testing::RegisteredFilesInPackage(kPackage), 26);
}

// Each service's methods in declaration order, as "Method(Request) Reply"
// with full type names; "fe." stands for the frontend package.
TEST(AccountSchemaTest, ServiceMethods) {
  struct Case {
    std::string service;
    // The order counts: the built list is compared as a whole, so a method moved within its
    // service fails just like a renamed one.
    std::vector<std::string> methods;
  };
  const std::vector<Case> cases = {
      {"Auth",
       {"GenerateAuthToken(fe.GenerateAuthTokenRequest) "
        "orrindale.api.AuthToken",
        "GenerateForwarderAuthToken(fe.GenerateForwarderAuthTokenRequest) "
        "orrindale.api.AuthToken",
        "GetUsers(fe.GetUsersRequest) orrindale.api.Users",
        "GenerateMaintenanceToken(fe.GenerateMaintenanceTokenRequest) "
        "fe.GenerateMaintenanceTokenResponse",
        "ListAuthTokens(orrindale.api.ListAuthTokensRequest) "
        "fe.ListAuthTokensResponse",
        "RevokeAuthTokens(orrindale.api.RevokeAuthTokensRequest) "
        "orrindale.api.RevokeAuthTokensResponse",
        "ModifyUserRole(fe.ModifyUserRoleRequest) google.protobuf.Empty"}},
      {"User",
       {"GetUserData(google.protobuf.Empty) fe.UserData",
        "GetUserSettings(fe.GetUserSettingsRequest) orrindale.api.UserSettings",
        "UpdateUserSettings(fe.UpdateUserSettingsRequest) "
        "orrindale.api.UserSettings"}},
      {"Preference",
       {"CreateSavedSetting(fe.CreateSavedSettingRequest) "
        "orrindale.api.SavedSetting",
        "UpdateSavedSetting(fe.UpdateSavedSettingRequest) "
        "orrindale.api.SavedSetting",
        "DeleteSavedSetting(fe.DeleteSavedSettingRequest) "
        "google.protobuf.Empty",
        "ListSavedSettings(fe.ListSavedSettingsRequest) "
        "fe.ListSavedSettingsResponse"}},
      {"Organizations",
       {"CreateOrganization(fe.CreateOrganizationRequest) "
        "orrindale.api.Organization",
        "GetOrganization(fe.GetOrganizationRequest) orrindale.api.Organization",
        "GetEnvironmentPermissions(fe.GetEnvironmentPermissionsRequest) "
        "fe.EnvironmentPermissions",
        "SendMagicLink(fe.SendMagicLinkRequest) fe.SendMagicLinkResponse",
        "ListOrganizations(fe.ListOrganizationsRequest) "
        "fe.ListOrganizationsResponse",
        "ListImpersonatableOrganizations(fe."
        "ListImpersonatableOrganizationsRequest) "
        "fe.ListImpersonatableOrganizationsResponse",
        "ListManagedOrganizations(fe.ListManagedOrganizationsRequest) "
        "fe.ListManagedOrganizationsResponse",
        "ListUsers(fe.ListUsersRequest) orrindale.api.ListUsersResponse",
        "AddDomain(fe.AddDomainRequest) orrindale.api.Organization",
        "UpdateOrganizationNewUserType(fe.UpdateOrganizationNewUserTypeRequest)"
        " "
        "orrindale.api.Organization",
        "UpdateOrganizationDefaultEnvironments("
        "orrindale.api.UpdateOrganizationDefaultEnvironmentsRequest) "
        "orrindale.api.Organization"}},
      {"Environments",
       {"CreateEnvironment(orrindale.api.CreateEnvironmentRequest) "
        "orrindale.api.Environment",
        "GetEnvironments(fe.GetEnvironmentsRequest) orrindale.api.Environments",
        "ListEnvironments(fe.ListEnvironmentsRequest) "
        "fe.ListEnvironmentsResponse",
        "GrantOrganizationsAccessToEnvironment("
        "fe.GrantOrganizationsAccessToEnvironmentRequest) "
        "google.protobuf.Empty",
        "RevokeOrganizationsAccessToEnvironment("
        "fe.RevokeOrganizationsAccessToEnvironmentRequest) "
        "google.protobuf.Empty"}},
      {"LegalDocuments",
       {"SignDocument(fe.SignDocumentRequest) fe.SignDocumentResponse",
        "ListDocuments(fe.ListDocumentsRequest) fe.ListDocumentsResponse"}},
      {"Assets",
       {"CreateAsset(fe.CreateAssetRequest) orrindale.api.Asset",
        "GetAsset(fe.GetAssetRequest) orrindale.api.Asset",
        "GetAssets(fe.GetAssetsRequest) orrindale.api.Assets",
        "GetAssetsForObject(fe.GetAssetsForObjectRequest) fe.AssetsForObject",
        "BatchGetAssetsForObjects(fe.BatchGetAssetsForObjectsRequest) "
        "fe.BatchGetAssetsForObjectsResponse",
        "GetAssetsForObjects(fe.GetAssetsForObjectsRequest) "
        "fe.AssetsForObjects",
        "GetAssetsForUnpackedObject(fe.GetAssetsForUnpackedObjectRequest) "
        "fe.GetAssetsForUnpackedObjectResponse",
        "UpdateAsset(fe.UpdateAssetRequest) orrindale.api.Asset"}},
      {"AssetManagement",
       {"ListForwarders(fe.ListForwardersRequest) "
        "orrindale.api.ListForwardersResponse",
        "CreateForwarder(fe.CreateForwarderRequest) "
        "orrindale.api.CreateForwarderResponse",
        "UpdateForwardersOnAssets(fe.UpdateForwardersOnAssetsRequest) "
        "orrindale.api.UpdateForwardersOnAssetsResponse",
        "ValidateForwarderUpdatesOnAssets(fe."
        "ValidateForwarderUpdatesOnAssetsRequest) "
        "orrindale.api.ValidateForwarderUpdatesOnAssetsResponse",
        "CreatePolicy(fe.CreatePolicyRequest) "
        "orrindale.api.PolicyConfiguration",
        "DeletePolicy(fe.DeletePolicyRequest) google.protobuf.Empty",
        "GetPolicy(fe.GetPolicyRequest) orrindale.api.PolicyConfiguration",
        "GetDefaultPolicy(orrindale.api.GetDefaultPolicyRequest) "
        "orrindale.api.PolicyConfiguration",
        "UpdatePolicy(fe.UpdatePolicyRequest) "
        "orrindale.api.PolicyConfiguration",
        "ListPolicies(fe.ListPoliciesRequest) "
        "orrindale.api.ListPoliciesResponse",
        "ListExclusions(orrindale.api.ListExclusionsRequest) "
        "orrindale.api.ListExclusionsResponse",
        "AddExclusion(fe.AddExclusionRequest) orrindale.api.Exclusion",
        "GetExclusion(fe.GetExclusionRequest) orrindale.api.Exclusion",
        "UpdateExclusion(fe.UpdateExclusionRequest) google.protobuf.Empty",
        "DeleteExclusions(fe.DeleteExclusionsRequest) google.protobuf.Empty",
        "GetAssetGroup(fe.GetAssetGroupRequest) orrindale.api.AssetGroup",
        "CreateAssetGroup(fe.CreateAssetGroupRequest) orrindale.api.AssetGroup",
        "DeleteAssetGroup(fe.DeleteAssetGroupRequest) google.protobuf.Empty",
        "UpdateAssetGroup(fe.UpdateAssetGroupRequest) orrindale.api.AssetGroup",
        "ListAssetGroups(fe.ListAssetGroupsRequest) fe.ListAssetGroupsResponse",
        "SetPolicyOnGroup(fe.SetPolicyOnGroupRequest) google.protobuf.Empty",
        "WakeAssets(fe.WakeAssetsRequest) google.protobuf.Empty",
        "SleepAssets(fe.SleepAssetsRequest) google.protobuf.Empty"}},
      {"EDRIntegrations",
       {"CreateCrowdstrikeOrganization(fe.CreateCrowdstrikeOrganizationRequest)"
        " "
        "orrindale.api.CrowdstrikeOrganization",
        "DeleteCrowdstrikeOrganization(fe.DeleteCrowdstrikeOrganizationRequest)"
        " "
        "google.protobuf.Empty",
        "UpdateCrowdstrikeOrganization(fe.UpdateCrowdstrikeOrganizationRequest)"
        " "
        "orrindale.api.CrowdstrikeOrganization",
        "ListCrowdstrikeOrganizations(fe.ListCrowdstrikeOrganizationsRequest) "
        "fe.ListCrowdstrikeOrganizationsResponse",
        "CreateIntakeIntegration(fe.CreateIntakeIntegrationRequest) "
        "orrindale.api.IntakeIntegration",
        "DeleteIntakeIntegration(fe.DeleteIntakeIntegrationRequest) "
        "google.protobuf.Empty",
        "UpdateIntakeIntegration(fe.UpdateIntakeIntegrationRequest) "
        "orrindale.api.IntakeIntegration",
        "ListIntakeIntegrations(fe.ListIntakeIntegrationsRequest) "
        "fe.ListIntakeIntegrationsResponse"}},
      {"Triggers",
       {"CreateTrigger(fe.CreateTriggerRequest) orrindale.api.Trigger",
        "DeleteTrigger(fe.DeleteTriggerRequest) google.protobuf.Empty",
        "BatchDeleteTriggers(fe.BatchDeleteTriggersRequest) "
        "google.protobuf.Empty",
        "ListTriggers(fe.ListTriggersRequest) fe.ListTriggersResponse",
        "GetTrigger(fe.GetTriggerRequest) orrindale.api.Trigger",
        "UpdateTrigger(fe.UpdateTriggerRequest) orrindale.api.Trigger",
        "ListTriggerNotifications(fe.ListTriggerNotificationsRequest) "
        "fe.ListTriggerNotificationsResponse",
        "TestWebhook(fe.TestWebhookRequest) fe.TestWebhookResponse"}},
      {"Dashboard",
       {"GetCoverage(fe.GetCoverageRequest) orrindale.api.Coverage",
        "GetAVCoverage(fe.GetCoverageRequest) orrindale.api.Coverage",
        "SetEstimatedAssetCount(fe.SetEstimatedAssetCountRequest) "
        "google.protobuf.Empty",
        "GetLatestRuleMatches(fe.GetLatestRuleMatchesRequest) "
        "fe.GetLatestRuleMatchesResponse"}},
      {"Intake",
       {"CreateFilter(orrindale.api.CreateFilterRequest) orrindale.api.Filter",
        "ListFilters(orrindale.api.ListFiltersRequest) "
        "orrindale.api.ListFiltersResponse",
        "GetFilter(orrindale.api.GetFilterRequest) orrindale.api.Filter",
        "UpdateFilter(orrindale.api.UpdateFilterRequest) orrindale.api.Filter",
        "DeleteFilter(orrindale.api.DeleteFilterRequest) "
        "google.protobuf.Empty"}},
  };
  const std::string fe = std::string(kPackage) + ".";
  // Writes the full package wherever "fe." occurs, so "GetUsers(fe.GetUsersRequest)" becomes
  // "GetUsers(orrindale.plinthwork.frontend.api.GetUsersRequest)". The position then moves past
  // the inserted text, so the search does not go over it again. This is a plain text search, so no
  // other type name in the table may contain "fe.".
  auto expand = [&](std::string s) {
    for (size_t at = 0; (at = s.find("fe.", at)) != std::string::npos;
         at += fe.size()) {
      s.replace(at, 3, fe);
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const pb::ServiceDescriptor* service =
        Pool()->FindServiceByName(fe + c.service);
    // Fatal, because the loop below reads the methods through this pointer.
    ASSERT_NE(service, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      // All of these calls are unary; the text form has no place for streaming, so it is checked
      // separately.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
      // An options message of zero bytes has nothing set, so this rules out any method option,
      // HTTP bindings and deprecation included.
      EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
      // Input and output use full names, which is what tells a frontend request apart from a core
      // type with the same short name.
      got.push_back(m->name() + "(" + m->input_type()->full_name() + ") " +
                    m->output_type()->full_name());
    }
    std::vector<std::string> want;
    for (const std::string& m : c.methods) want.push_back(expand(m));
    EXPECT_EQ(got, want);
  }
}

// Two parts: first the field order of some chosen messages, then a walk over every message of the
// account files that gathers reserved numbers, deprecated fields and oneofs and compares each
// collection with its complete expected value.
TEST(AccountSchemaTest, DeclarationOrderReservedAndDeprecated) {
  struct Order {
    std::string message;
    // Field name and number, in declaration order.
    std::vector<std::pair<std::string, int>> fields;
  };
  // In the first four messages the declaration order differs from the numeric order;
  // ListTriggersRequest, for instance, runs 5, 4, 2, 3. The last two are in numeric order, but
  // they spell field 3 differently: mac_forwarder_id in one and macos_forwarder_id in the other.
  const std::vector<Order> orders = {
      {"AssetsForObject", {{"object_id", 2}, {"assets", 1}}},
      {"ListSavedSettingsResponse",
       {{"saved_settings", 1}, {"user_id_to_user", 3}, {"next_page_token", 2}}},
      {"ListTriggersRequest",
       {{"organization_ids", 5},
        {"action_types", 4},
        {"page_size", 2},
        {"page_token", 3}}},
      {"ListTriggerNotificationsRequest",
       {{"environment_ids", 1},
        {"newest_time", 2},
        {"oldest_time", 3},
        {"name_regex", 7},
        {"match_types", 6},
        {"page_size", 4},
        {"page_token", 5}}},
      {"ValidateForwarderUpdatesOnAssetsRequest",
       {{"query_filter", 1},
        {"assets_to_update", 2},
        {"mac_forwarder_id", 3},
        {"windows_forwarder_id", 4}}},
      {"QueryUpdate",
       {{"query", 1},
        {"environment_id", 2},
        {"macos_forwarder_id", 3},
        {"windows_forwarder_id", 4}}},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.message);
    const pb::Descriptor* d =
        Pool()->FindMessageTypeByName(std::string(kPackage) + "." + o.message);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < d->field_count(); ++i)
      got.emplace_back(d->field(i)->name(), d->field(i)->number());
    // A vector of pairs is compared, so extra, missing, renumbered and moved fields all fail.
    EXPECT_EQ(got, o.fields);
  }

  // Over every message of these files: which numbers are reserved, which
  // fields are deprecated, and that every JSON name is the default one.
  const std::map<std::string, std::vector<int>> want_reserved = {
      {"WakeAssetsRequest", {2}},
      {"SleepAssetsRequest", {2}},
      {"ListTriggersRequest", {1}}};
  // Names are relative to the package, as "Message.field". The set is complete: marking another
  // field deprecated in any of the account files means adding it here.
  const std::set<std::string> want_deprecated = {
      "GetEnvironmentsRequest.environment_ids",
      "GetAssetsForObjectsRequest.environment_id",
      "GetAssetRequest.environment_id",
      "GetAssetsRequest.environment_id",
      "CreateAssetRequest.name",
      "CreateAssetRequest.environment_id"};
  // Message name to "oneof:member,member", with the members in declaration order. Each of the four
  // messages has a single oneof, which fits a map that holds one text per message.
  const std::map<std::string, std::string> want_oneofs = {
      {"GetPolicyRequest",
       "policy_of:environment_id,asset_group_id,policy_config_id"},
      {"UpdateForwardersOnAssetsRequest",
       "to_update:fixed_update_list,query_update"},
      {"WakeAssetsRequest", "assets:asset_ids,asset_group_environment"},
      {"SleepAssetsRequest", "assets:asset_ids,asset_group_environment"}};
  // Filled during the walk. The containers sort by name, so the order in which files and messages
  // are visited has no effect on the comparison.
  std::map<std::string, std::vector<int>> reserved;
  std::set<std::string> deprecated;
  std::map<std::string, std::string> oneofs;
  const std::string prefix = std::string(kPackage) + ".";
  for (const std::string& path : AccountFiles()) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    for (const pb::Descriptor* d : AllMessages(file)) {
      // Cuts off the package and its dot. A nested type keeps its outer name, as in
      // "ListSavedSettingsResponse.UserIdToUserEntry".
      const std::string name = d->full_name().substr(prefix.size());
      for (int i = 0; i < d->reserved_range_count(); ++i) {
        // The end is exclusive, so this requires every range to cover a single number. Only then
        // does recording the start alone lose nothing.
        EXPECT_EQ(d->reserved_range(i)->end, d->reserved_range(i)->start + 1)
            << name;
        reserved[name].push_back(d->reserved_range(i)->start);
      }
      // Numbers are reserved in these files, but names are not.
      EXPECT_EQ(d->reserved_name_count(), 0) << name;
      for (int i = 0; i < d->oneof_decl_count(); ++i) {
        const pb::OneofDescriptor* o = d->oneof_decl(i);
        std::string text = o->name() + ":";
        // Puts a comma before every member but the first.
        for (int j = 0; j < o->field_count(); ++j)
          text += (j ? "," : "") + o->field(j)->name();
        oneofs[name] = text;
      }
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (f->options().deprecated())
          deprecated.insert(name + "." + f->name());
        // The default JSON name is the camel case form, page_size giving "pageSize"; a json_name
        // option with another spelling would fail here.
        EXPECT_EQ(f->json_name(), f->camelcase_name()) << f->full_name();
        // An `optional` field in proto3 also brings a synthetic oneof with it, which the loop
        // above would have collected.
        EXPECT_FALSE(f->has_optional_keyword()) << f->full_name();
      }
    }
  }
  // Whole collections are compared, so an unexpected entry fails as well as a missing one.
  EXPECT_EQ(reserved, want_reserved);
  EXPECT_EQ(deprecated, want_deprecated);
  EXPECT_EQ(oneofs, want_oneofs);

  // The entry message of a map is named after its field: sha256_asset_ids gives
  // Sha256AssetIdsEntry. Its index is the position among the nested types of the outer message,
  // and so shows where the map was declared.
  const pb::Descriptor* entry = Pool()->FindMessageTypeByName(
      prefix + "AssetsForObjects.Sha256AssetIdsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->index(), 1);  // after AssetIds
  EXPECT_EQ(Pool()
                ->FindMessageTypeByName(prefix + "AssetsForObjects.AssetIds")
                ->index(),
            0);
  EXPECT_NE(Pool()->FindMessageTypeByName(
                prefix + "ListSavedSettingsResponse.UserIdToUserEntry"),
            nullptr);
}

// Compares the exact wire bytes of small messages. They are built first and checked in one loop at
// the end, both sides as hex so that a failure can be read.
TEST(AccountSchemaTest, EncodedBytes) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    // 0a 03 opens field 1 with three bytes, and inside it 0a 01 65 is the identifier's own field 1
    // holding "e".
    GenerateMaintenanceTokenRequest m;
    m.mutable_environment_id()->set_id("e");
    cases.push_back({"maintenance token request", Hex(m.SerializeAsString()),
                     "0a030a0165"});
  }
  // A message with nothing set takes up no bytes at all.
  cases.push_back({"empty GetEnvironmentsRequest",
                   Hex(GetEnvironmentsRequest().SerializeAsString()), ""});
  {
    // The deprecated field is still written when it is set: field 1, length 1, "x".
    GetEnvironmentsRequest m;
    m.add_environment_ids("x");
    cases.push_back(
        {"deprecated environment ids", Hex(m.SerializeAsString()), "0a0178"});
  }
  {
    // The environment is field 1, and 1a inside it is 3<<3|2 = 26, so its name is field 3.
    orrindale::api::CreateEnvironmentRequest m;
    m.mutable_environment()->set_name("n");
    cases.push_back({"create environment by name", Hex(m.SerializeAsString()),
                     "0a031a016e"});
  }
  {
    // Assigning the zero value to a plain proto3 enum leaves no trace on the wire, so a server
    // cannot tell this request from one that never set the kind.
    ListDocumentsRequest m;
    m.set_kind(ListDocumentsRequest::KIND_UNSPECIFIED);
    cases.push_back(
        {"default ListDocumentsRequest", Hex(m.SerializeAsString()), ""});
  }
  cases.push_back({"ListOrganizationsRequest",
                   Hex(ListOrganizationsRequest().SerializeAsString()), ""});
  {
    // The serializer writes by field number: assets (1) comes first although object_id (2) is
    // declared first. The added asset is empty, hence 0a 00; then 12 02 28 01 is object_id with
    // its field 5 (5<<3|0 = 40) set to 1.
    AssetsForObject m;
    m.add_assets();
    m.mutable_object_id()->set_id(1);
    cases.push_back({"assets before object id on the wire",
                     Hex(m.SerializeAsString()), "0a0012022801"});
  }
  {
    // Again the numbers decide and not the declaration: 10 02 is page_size (2), then 22 01 04 is
    // the packed action_types (4) with the single value 4, the number of API.
    ListTriggersRequest m;
    m.set_page_size(2);
    m.add_action_types(orrindale::api::Trigger::Action::API);
    cases.push_back(
        {"list triggers by number", Hex(m.SerializeAsString()), "1002220104"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Covers what the receiving side sees: absent fields, repeated map keys, deprecated fields next to
// their successors, oneofs, and numbers that are reserved.
TEST(AccountSchemaTest, DecodedReplies) {
  GenerateMaintenanceTokenResponse token;
  // Zero bytes are a valid encoding of any proto3 message, so an empty reply parses and its token
  // reads as "".
  ASSERT_TRUE(token.ParseFromString(""));
  EXPECT_EQ(token.token(), "");

  UserData data;
  ASSERT_TRUE(data.ParseFromString(
      Unhex("0a050a030a0175")));  // user { id { id: "u" } }
  // Three nested levels, each the field 1 of the one above: 0a 05, 0a 03, then 0a 01 75 for "u".
  EXPECT_EQ(data.user().id().id(), "u");
  // Going through a submessage that is not set reads its default instance, so chained getters need
  // no presence check in between.
  EXPECT_EQ(data.user().organization_id().id(), "");

  AuthTokenWithUser with_user;
  // has_user is what distinguishes an absent user from one whose email is empty; the getter below
  // returns "" for both.
  EXPECT_FALSE(with_user.has_user());
  EXPECT_EQ(with_user.user().email(), "");

  // A second map entry with the same key replaces the first.
  ListSavedSettingsResponse settings;
  // {key "k", value {}} then {key "k", value {email "me"}}.
  ASSERT_TRUE(
      settings.ParseFromString(Unhex("1a050a016b1200"
                                     "1a090a016b120422026d65")));
  // Each 1a opens one entry of field 3. The first is 5 bytes, key "k" and an empty value; the
  // second is 9 bytes, the same key and a value whose field 4 is "me". A single entry is left, and
  // the size is asserted first because at() needs the key.
  ASSERT_EQ(settings.user_id_to_user().size(), 1u);
  EXPECT_EQ(settings.user_id_to_user().at("k").email(), "me");

  // The deprecated name and environment_id have to survive next to the newer asset message.
  // create.name "n" and asset.name "a" are separate fields, and neither overwrites the other.
  CreateAssetRequest create;
  create.set_name("n");
  create.set_environment_id("e");
  create.mutable_asset()->set_name("a");
  CreateAssetRequest back;
  ASSERT_TRUE(back.ParseFromString(create.SerializeAsString()));
  EXPECT_EQ(back.name(), "n");
  EXPECT_EQ(back.environment_id(), "e");
  EXPECT_EQ(back.asset().name(), "a");

  // Both setters belong to the oneof policy_of, so the second drops the environment id set by the
  // first and only the last choice would be sent.
  GetPolicyRequest policy;
  policy.mutable_environment_id()->set_id("e");
  policy.mutable_policy_config_id()->set_id("p");
  EXPECT_EQ(policy.policy_of_case(), GetPolicyRequest::kPolicyConfigId);
  EXPECT_FALSE(policy.has_environment_id());
  EXPECT_EQ(TextForm(policy), R"(policy_config_id:{id:"p"})");

  // Reserved numbers decode as unknown fields and are never read as members.
  struct Unknown {
    std::string name;
    // Points at one of the three messages below. They live outside the table so that wake and
    // sleep can still be examined after the loop.
    pb::Message* message;
    std::string hex;
    std::string text;
  };
  WakeAssetsRequest wake;
  SleepAssetsRequest sleep;
  ListTriggersRequest triggers;
  // With no declared type, the wire type alone decides how a value is shown. 12 02 08 01 is field
  // 2 as two raw bytes, while 10 01 is field 2 as the number 1. In 08 05 10 03 the reserved field
  // 1 holds 5 and page_size (2) holds 3; the text shows the known field first.
  const std::vector<Unknown> unknowns = {
      {"wake 2", &wake, "12020801", R"(2:"\x08\x01")"},
      {"sleep 2", &sleep, "1001", "2:1"},
      {"list triggers 1", &triggers, "08051003", "page_size:3 1:5"},
  };
  for (const Unknown& u : unknowns) {
    SCOPED_TRACE(u.name);
    ASSERT_TRUE(u.message->ParseFromString(Unhex(u.hex)));
    EXPECT_EQ(TextForm(*u.message), u.text);
    // Exactly one unknown field: the reserved number and nothing besides.
    EXPECT_EQ(
        u.message->GetReflection()->GetUnknownFields(*u.message).field_count(),
        1);
  }
  // Number 2 arrived in both messages, yet neither selects a member of the oneof.
  EXPECT_EQ(wake.assets_case(), WakeAssetsRequest::ASSETS_NOT_SET);
  EXPECT_EQ(sleep.assets_case(), SleepAssetsRequest::ASSETS_NOT_SET);
}

// A number without a name is printed as digits, which is what happens to a value sent by a peer
// with a newer schema.
TEST(AccountSchemaTest, Enumerations) {
  EXPECT_EQ(EnumText(static_cast<NotificationType>(4)), "4");
  EXPECT_EQ(EnumText(NotificationType::BUG_FIX), "BUG_FIX");
  EXPECT_EQ(EnumText(ListDocumentsRequest::UNSIGNED), "UNSIGNED");
  // Starts at another value than the one expected, so the check below shows that the parse did
  // write to it.
  NotificationType parsed = NotificationType_MIN;
  ASSERT_TRUE(NotificationType_Parse("BUG_FIX", &parsed));
  EXPECT_EQ(parsed, BUG_FIX);
  // Only a whole name matches, not the beginning of one.
  EXPECT_FALSE(NotificationType_Parse("BUG", &parsed));
  EXPECT_EQ(NotificationType_descriptor()->value_count(), 4);
  // The enum is nested in the request, so its full name runs through that message.
  EXPECT_EQ(ListDocumentsRequest::Kind_descriptor()->full_name(),
            "orrindale.plinthwork.frontend.api.ListDocumentsRequest.Kind");
  EXPECT_EQ(ListDocumentsRequest::Kind_descriptor()->value_count(), 2);
}

// A loopback server that records the path and request bytes of each call
// and answers with an empty reply, or with a scripted failure.
class RecordingServer {
 public:
  // One received call: the full path, as in "/package.Service/Method", and the message bytes
  // before any decoding.
  struct Call {
    std::string method;
    std::string request;
  };

  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // number is stored in port_ while the server starts, which is why a channel can be made only
  // after this constructor. A generic service accepts every path, so no service has to be
  // implemented or registered by name.
  RecordingServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Returns only once the calls in progress have finished, so no reactor touches the members after
  // they are gone.
  ~RecordingServer() { server_->Shutdown(); }

  // Makes a new channel to the loopback port on each call, without encryption, to match the
  // server's credentials.
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                               grpc::InsecureChannelCredentials());
  }
  // From now on every call to `method` ends with `status`. The key must be the full path with its
  // leading slash, the form in which calls arrive. Setting the same path again replaces the
  // earlier status, and an OK status brings back the empty reply.
  void Fail(const std::string& method, grpc::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[method] = std::move(status);
  }
  // Returns a copy made under the lock, so the caller can read it while gRPC threads go on
  // recording.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Handles one call from start to end: the constructor starts a read, OnReadDone records the
  // request and sends the answer, and OnDone frees the object. Reads and writes complete
  // asynchronously, so both buffers are members and not locals.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingServer* server, std::string method)
        : server_(server), method_(std::move(method)) {
      // Starting the read here is allowed: gRPC holds back operations begun before the reactor is
      // bound to its call and runs them afterwards.
      StartRead(&request_);
    }
    // `ok` is false when the client ended the call without sending a message; the call is then
    // still recorded, with empty bytes.
    void OnReadDone(bool ok) override {
      std::string bytes;
      if (ok) {
        // A byte buffer may be split into several slices, so they are joined in order to get the
        // whole message back.
        std::vector<grpc::Slice> slices;
        (void)request_.Dump(&slices);
        for (const grpc::Slice& s : slices)
          bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      // Starts out as OK and changes only if a failure was scripted for this path.
      grpc::Status status;
      {
        // Recording happens before the answer is sent, so a client whose call has returned finds
        // it in Calls(). A call that is going to fail is recorded too. The lock ends with this
        // block and is not held while gRPC is called.
        std::lock_guard<std::mutex> lock(server_->mu_);
        server_->calls_.push_back({method_, bytes});
        auto it = server_->failures_.find(method_);
        if (it != server_->failures_.end()) status = it->second;
      }
      if (!status.ok()) {
        Finish(status);
        return;
      }
      // One slice of zero bytes, which every proto3 reply type can parse. That is why a single
      // answer serves all methods.
      grpc::Slice empty("");
      reply_ = grpc::ByteBuffer(&empty, 1);
      // Sends the reply and the final status as one operation, so no OnWriteDone step is needed.
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // The last callback of a call. The object was created with `new` in CreateReactor and has no
    // other owner, so it must not be used after this.
    void OnDone() override { delete this; }

   private:
    // Not owned; the server outlives its reactors because its destructor waits for them.
    RecordingServer* server_;
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(RecordingServer* server) : server_(server) {}
    // gRPC asks for one reactor per incoming call, whatever the method. The path is taken from the
    // context here because the reactor itself is not given the context.
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      return new Reactor(server_, context->method());
    }

   private:
    RecordingServer* server_;
  };

  // Guards calls_ and failures_, which are used both by the test thread and by gRPC's callback
  // threads. It is mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  // In the order in which the requests were read.
  std::vector<Call> calls_;
  std::map<std::string, grpc::Status> failures_;
  // Declared before server_, and so destroyed after it: the running server keeps using the service
  // it was given.
  Service service_{this};
  // Written by gRPC through the pointer handed over in the constructor; 0 until the server has
  // started.
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Every operation of the four clients the commands hold goes out on its
// method's path with the request bytes unchanged.
TEST(AccountClientsTest, MethodPaths) {
  RecordingServer server;
  // The four stubs share this channel, as a channel may serve any number of services.
  auto channel = server.Channel();
  auto auth = Auth::NewStub(channel);
  auto user = User::NewStub(channel);
  auto orgs = Organizations::NewStub(channel);
  auto envs = Environments::NewStub(channel);

  struct Case {
    std::string path;
    // Takes the context from the loop and keeps the typed request and reply to itself, which lets
    // methods with different types share one table.
    std::function<grpc::Status(grpc::ClientContext*)> call;
    std::string request;  // hex
  };
// Expands to a lambda that creates the request, runs `fill` on it as `req`, and makes the call;
// `(void)0` leaves the request empty. A macro is used because the method name and both types
// change from row to row. The stubs are captured by reference, so they have to outlive the table.
#define KELTO_CALL(stub, Method, Request, Response, fill) \
  [&](grpc::ClientContext* ctx) {                         \
    Request req;                                          \
    fill;                                                 \
    Response resp;                                        \
    return stub->Method(ctx, req, &resp);                 \
  }
  // The path prefix of a gRPC call: a slash and the package, to which each row adds
  // "Service/Method".
  const std::string p = "/orrindale.plinthwork.frontend.api.";
  // Covers all 26 methods of the four services: 7, 3, 11 and 5. Three rows fill in a field, to
  // show that the bytes arrive unchanged; the others send an empty message, for which the expected
  // hex is "".
  const std::vector<Case> cases = {
      {p + "Auth/GenerateAuthToken",
       KELTO_CALL(auth, GenerateAuthToken, GenerateAuthTokenRequest,
                  orrindale::api::AuthToken, req.set_token_name("t")),
       "0a0174"},
      {p + "Auth/GenerateForwarderAuthToken",
       KELTO_CALL(auth, GenerateForwarderAuthToken,
                  GenerateForwarderAuthTokenRequest, orrindale::api::AuthToken,
                  (void)0),
       ""},
      {p + "Auth/GetUsers",
       KELTO_CALL(auth, GetUsers, GetUsersRequest, orrindale::api::Users,
                  (void)0),
       ""},
      {p + "Auth/GenerateMaintenanceToken",
       KELTO_CALL(auth, GenerateMaintenanceToken,
                  GenerateMaintenanceTokenRequest,
                  GenerateMaintenanceTokenResponse,
                  req.mutable_environment_id()->set_id("e")),
       "0a030a0165"},
      {p + "Auth/ListAuthTokens",
       KELTO_CALL(auth, ListAuthTokens, orrindale::api::ListAuthTokensRequest,
                  ListAuthTokensResponse, (void)0),
       ""},
      {p + "Auth/RevokeAuthTokens",
       KELTO_CALL(auth, RevokeAuthTokens,
                  orrindale::api::RevokeAuthTokensRequest,
                  orrindale::api::RevokeAuthTokensResponse, (void)0),
       ""},
      {p + "Auth/ModifyUserRole",
       KELTO_CALL(auth, ModifyUserRole, ModifyUserRoleRequest, pb::Empty,
                  (void)0),
       ""},
      {p + "User/GetUserData",
       KELTO_CALL(user, GetUserData, pb::Empty, UserData, (void)0), ""},
      {p + "User/GetUserSettings",
       KELTO_CALL(user, GetUserSettings, GetUserSettingsRequest,
                  orrindale::api::UserSettings, (void)0),
       ""},
      {p + "User/UpdateUserSettings",
       KELTO_CALL(user, UpdateUserSettings, UpdateUserSettingsRequest,
                  orrindale::api::UserSettings, (void)0),
       ""},
      {p + "Organizations/CreateOrganization",
       KELTO_CALL(orgs, CreateOrganization, CreateOrganizationRequest,
                  orrindale::api::Organization, (void)0),
       ""},
      {p + "Organizations/GetOrganization",
       KELTO_CALL(orgs, GetOrganization, GetOrganizationRequest,
                  orrindale::api::Organization, (void)0),
       ""},
      {p + "Organizations/GetEnvironmentPermissions",
       KELTO_CALL(orgs, GetEnvironmentPermissions,
                  GetEnvironmentPermissionsRequest, EnvironmentPermissions,
                  (void)0),
       ""},
      {p + "Organizations/SendMagicLink",
       KELTO_CALL(orgs, SendMagicLink, SendMagicLinkRequest,
                  SendMagicLinkResponse, (void)0),
       ""},
      {p + "Organizations/ListOrganizations",
       KELTO_CALL(orgs, ListOrganizations, ListOrganizationsRequest,
                  ListOrganizationsResponse, (void)0),
       ""},
      {p + "Organizations/ListImpersonatableOrganizations",
       KELTO_CALL(orgs, ListImpersonatableOrganizations,
                  ListImpersonatableOrganizationsRequest,
                  ListImpersonatableOrganizationsResponse, (void)0),
       ""},
      {p + "Organizations/ListManagedOrganizations",
       KELTO_CALL(orgs, ListManagedOrganizations,
                  ListManagedOrganizationsRequest,
                  ListManagedOrganizationsResponse, (void)0),
       ""},
      {p + "Organizations/ListUsers",
       KELTO_CALL(orgs, ListUsers, ListUsersRequest,
                  orrindale::api::ListUsersResponse, (void)0),
       ""},
      {p + "Organizations/AddDomain",
       KELTO_CALL(orgs, AddDomain, AddDomainRequest,
                  orrindale::api::Organization, (void)0),
       ""},
      {p + "Organizations/UpdateOrganizationNewUserType",
       KELTO_CALL(orgs, UpdateOrganizationNewUserType,
                  UpdateOrganizationNewUserTypeRequest,
                  orrindale::api::Organization, (void)0),
       ""},
      {p + "Organizations/UpdateOrganizationDefaultEnvironments",
       KELTO_CALL(orgs, UpdateOrganizationDefaultEnvironments,
                  orrindale::api::UpdateOrganizationDefaultEnvironmentsRequest,
                  orrindale::api::Organization, (void)0),
       ""},
      {p + "Environments/CreateEnvironment",
       KELTO_CALL(envs, CreateEnvironment,
                  orrindale::api::CreateEnvironmentRequest,
                  orrindale::api::Environment,
                  req.mutable_environment()->set_name("n")),
       "0a031a016e"},
      {p + "Environments/GetEnvironments",
       KELTO_CALL(envs, GetEnvironments, GetEnvironmentsRequest,
                  orrindale::api::Environments, (void)0),
       ""},
      {p + "Environments/ListEnvironments",
       KELTO_CALL(envs, ListEnvironments, ListEnvironmentsRequest,
                  ListEnvironmentsResponse, (void)0),
       ""},
      {p + "Environments/GrantOrganizationsAccessToEnvironment",
       KELTO_CALL(envs, GrantOrganizationsAccessToEnvironment,
                  GrantOrganizationsAccessToEnvironmentRequest, pb::Empty,
                  (void)0),
       ""},
      {p + "Environments/RevokeOrganizationsAccessToEnvironment",
       KELTO_CALL(envs, RevokeOrganizationsAccessToEnvironment,
                  RevokeOrganizationsAccessToEnvironmentRequest, pb::Empty,
                  (void)0),
       ""},
  };
#undef KELTO_CALL
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A client context is good for one call only, so each row gets a new one.
    grpc::ClientContext ctx;
    grpc::Status status = c.call(&ctx);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<RecordingServer::Call> calls = server.Calls();
    // Fatal, as back() needs an element. The calls run one after another, so the last record
    // belongs to this row.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, c.path);
    EXPECT_EQ(Hex(calls.back().request), c.request);
  }
  // One record per row: no call was sent twice and none came in from elsewhere.
  EXPECT_EQ(server.Calls().size(), cases.size());

  // A refused call comes back with the server's code and message unchanged.
  server.Fail(p + "Environments/GetEnvironments",
              grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  // The same method succeeded in the loop above, so the refusal can only come from the failure
  // scripted just now.
  grpc::ClientContext ctx;
  GetEnvironmentsRequest req;
  orrindale::api::Environments resp;
  grpc::Status status = envs->GetEnvironments(&ctx, req, &resp);
  // Code and text are both compared, since commands that report an error depend on the server's
  // own wording reaching them.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "not yours");
}

}  // namespace
}  // namespace orrindale::plinthwork::frontend::api
