// Registry rows of the core schema files: what each file and a selection of
// its types register, and where the custom options are set.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/audit.pb.h"
#include "api/events.pb.h"
#include "api/options.pb.h"
#include "api/register.h"
#include "api/registry_testing.h"

namespace kelto::api::testing {
namespace {

namespace pb = google::protobuf;

constexpr char kGo[] = "orrindale/api";
constexpr char kPkg[] = "orrindale.api";
constexpr char kTs[] = "google/protobuf/timestamp.proto";
constexpr char kDesc[] = "google/protobuf/descriptor.proto";

// Columns are positional, so a value in the wrong place still compiles when the types fit. The
// enum and message counts include nested types and the "top" counts leave them out:
// api/token.proto has 4 messages but 1 at the top, because QueryResourcePageToken holds the other
// 3. A map field adds a generated entry message, which is counted too: api/asset.proto has 18
// messages, 12 at the top, and 4 of the 6 nested ones are map entries. Rows that stop after the
// maps column leave the extension count at the row type's default.
const std::vector<SchemaFileRow> kCoreFiles = {
    // path, package, syntax, go_package, imports,
    //   enums, messages, top enums, top messages, oneofs, maps, extensions
    {"api/options.proto", kPkg, "proto2", kGo, {kDesc}, 0, 0, 0, 0, 0, 0, 1},
    {"api/audit.proto", kPkg, "proto3", kGo, {kDesc}, 0, 0, 0, 0, 0, 0, 1},
    {"api/events.proto", kPkg, "proto3", kGo, {kDesc}, 0, 0, 0, 0, 0, 0, 1},
    {"api/identifier.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/options.proto", "api/audit.proto"},
     0,
     22,
     0,
     22,
     2,
     0},
    {"api/token.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/options.proto", kTs},
     0,
     4,
     0,
     1,
     1,
     0},
    {"api/auth.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", kTs},
     3,
     10,
     2,
     10,
     1,
     0},
    {"api/organization.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", "api/auth.proto"},
     1,
     5,
     1,
     5,
     0,
     0},
    {"api/environment.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", kTs, "api/auth.proto"},
     1,
     3,
     0,
     3,
     0,
     0},
    {"api/user_settings.proto",
     kPkg,
     "proto3",
     kGo,
     {"google/protobuf/struct.proto"},
     0,
     1,
     0,
     1,
     0,
     0},
    {"api/legal_documents.proto", kPkg, "proto3", kGo, {}, 0, 1, 0, 1, 0, 0},
    {"api/status_details.proto", kPkg, "proto3", kGo, {}, 0, 5, 0, 5, 0, 0},
    {"api/intake.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", kTs},
     2,
     13,
     0,
     11,
     2,
     0},
    {"api/edr_alert.proto", kPkg, "proto3", "", {}, 1, 1, 1, 1, 0, 0},
    {"api/forwarder.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto"},
     4,
     14,
     3,
     12,
     0,
     2},
    {"api/intake_policy.proto",
     kPkg,
     "proto3",
     kGo,
     {kTs, "api/asset.proto", "api/identifier.proto", "api/forwarder.proto",
      "api/query.proto"},
     3,
     13,
     3,
     11,
     1,
     0},
    {"api/asset.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", "api/intake.proto", kTs, "api/forwarder.proto"},
     7,
     18,
     7,
     12,
     0,
     4},
    {"api/query.proto",
     kPkg,
     "proto3",
     kGo,
     {"api/identifier.proto", "api/asset.proto", "api/forwarder.proto", kTs},
     4,
     11,
     3,
     8,
     2,
     1},
};

// An index path holds the position of the type in its file, then its position inside the parent,
// both counted from zero in declaration order. It starts again in each file, so UserId and
// QueryResourcePageToken are both {0}. Messages and enumerations are numbered apart: in QueryStats
// the message HighlightedMatches and the enumeration Relation are both {5, 0}. Enumeration rows
// put -1 in the four message columns and end with their number of values. Inserting a declaration
// ahead of a listed one shifts the paths after it.
const std::vector<TypeRow> kCoreTypes = {
    // full name, index path, fields, nested messages, nested enums, oneofs,
    //   values
    {"orrindale.api.UserId", {0}, 2, 0, 0, 0},
    {"orrindale.api.UploadToken", {4}, 2},
    {"orrindale.api.ObjectId", {6}, 5, 0, 0, 1},
    {"orrindale.api.InvestigationId", {14}, 2},
    {"orrindale.api.EntityId", {15}, 11, 0, 0, 1},
    {"orrindale.api.RuleId", {16}, 3},
    {"orrindale.api.RuleIds", {17}, 1},
    {"orrindale.api.ExclusionId", {21}, 2},
    {"orrindale.api.QueryResourcePageToken", {0}, 11, 3, 0, 1},
    {"orrindale.api.QueryResourcePageToken.string_and_time", {0, 0}, 2},
    {"orrindale.api.QueryResourcePageToken.number_and_time", {0, 1}, 2},
    {"orrindale.api.QueryResourcePageToken.time_and_time", {0, 2}, 2},
    {"orrindale.api.Permission", {0}, -1, -1, -1, -1, 5},
    {"orrindale.api.UserType", {1}, -1, -1, -1, -1, 8},
    {"orrindale.api.AuthToken", {0}, 7, 0, 1, 0},
    {"orrindale.api.AuthToken.Usecase", {0, 0}, -1, -1, -1, -1, 6},
    {"orrindale.api.User", {1}, 8},
    {"orrindale.api.ListAuthTokensRequest", {9}, 4, 0, 0, 1},
    {"orrindale.api.OrganizationType", {0}, -1, -1, -1, -1, 5},
    {"orrindale.api.Organization", {0}, 10},
    {"orrindale.api.ListUsersResponse", {4}, 2},
    {"orrindale.api.Environment", {0}, 10, 0, 1, 0},
    {"orrindale.api.Environment.Type", {0, 0}, -1, -1, -1, -1, 5},
    {"orrindale.api.CreateEnvironmentRequest", {2}, 3},
    {"orrindale.api.UserSettings", {0}, 1},
    {"orrindale.api.LegalDocument", {0}, 2},
    {"orrindale.api.MissingLegalDocuments", {0}, 0},
    {"orrindale.api.OperationNotAuthorized", {4}, 0},
    {"orrindale.api.Filter", {0}, 3},
    {"orrindale.api.CrowdstrikeOrganization", {7}, 8},
    {"orrindale.api.IntakeIntegration", {8}, 4, 0, 1, 1},
    {"orrindale.api.IntakeIntegration.SourceType", {8, 0}, -1, -1, -1, -1, 2},
    {"orrindale.api.SentinelOneConfiguration.AssetCreationPolicy",
     {9, 0},
     -1,
     -1,
     -1,
     -1,
     3},
    {"orrindale.api.OriginMetadata", {10}, 2, 2, 0, 1},
    {"orrindale.api.OriginMetadata.Unspecified", {10, 0}, 0},
    {"orrindale.api.OriginMetadata.Web", {10, 1}, 3},
    {"orrindale.api.EdrAlertFormat", {0}, -1, -1, -1, -1, 2},
    {"orrindale.api.EdrAlert", {0}, 3},
    {"orrindale.api.OperatingSystem", {0}, -1, -1, -1, -1, 4},
    {"orrindale.api.ValidationFailure", {2}, -1, -1, -1, -1, 5},
    {"orrindale.api.ForwarderVersion", {0}, 3},
    {"orrindale.api.UpdateForwardersOnAssetsResponse", {7}, 9, 1, 0, 0},
    {"orrindale.api.UpdateForwardersOnAssetsResponse."
     "ValidationErrorCountsEntry",
     {7, 0},
     2},
    {"orrindale.api.AssetLogCollectionResponse", {9}, 3, 0, 1, 0},
    {"orrindale.api.AssetLogCollectionResponse.LogActionResponseCode",
     {9, 0},
     -1,
     -1,
     -1,
     -1,
     4},
    {"orrindale.api.ValidateForwarderUpdatesOnAssetsResponse", {10}, 3, 1},
    {"orrindale.api.ValidateForwarderUpdatesOnAssetsResponse."
     "ValidationErrorsEntry",
     {10, 0},
     2},
    {"orrindale.api.ValidationError", {11}, 4},
    {"orrindale.api.ExclusionType", {0}, -1, -1, -1, -1, 3},
    {"orrindale.api.BandwidthLimit", {1}, -1, -1, -1, -1, 3},
    {"orrindale.api.AssetGroup", {0}, 6, 2, 0, 1},
    {"orrindale.api.AssetGroup.StaticAssetList", {0, 0}, 1},
    {"orrindale.api.AssetGroup.QueryBased", {0, 1}, 1},
    {"orrindale.api.PolicyConfiguration", {1}, 12},
    {"orrindale.api.Policy", {3}, 10},
    {"orrindale.api.UpdatePolicyResponse", {10}, 1},
    {"orrindale.api.BackscanStatus", {0}, -1, -1, -1, -1, 6},
    {"orrindale.api.ForwarderDriverStatus", {6}, -1, -1, -1, -1, 3},
    {"orrindale.api.Asset", {0}, 10, 0, 0, 0},
    {"orrindale.api.AssetMetadata", {4}, 14},
    {"orrindale.api.AssetSummary", {5}, 3, 2, 0, 0},
    {"orrindale.api.AssetSummary.OperatingSystemCount", {5, 0}, 2},
    {"orrindale.api.AssetSummary.ForwarderVersionCount", {5, 1}, 2},
    {"orrindale.api.AssetCountForObjects", {9}, 4, 4, 0, 0},
    {"orrindale.api.AssetCountForObjects.AssetCountsEntry", {9, 0}, 2},
    {"orrindale.api.AssetCountForObjects.ExampleLocationEntry", {9, 1}, 2},
    {"orrindale.api.AssetCountForObjects.LastSeenTimeEntry", {9, 2}, 2},
    {"orrindale.api.AssetCountForObjects.GlobalAssetCountsEntry", {9, 3}, 2},
    {"orrindale.api.ForwarderOverride", {11}, 4},
    {"orrindale.api.CELEnvironmentEnum", {0}, -1, -1, -1, -1, 3},
    {"orrindale.api.QuerySource", {2}, -1, -1, -1, -1, 4},
    {"orrindale.api.QueryFilter", {0}, 2},
    {"orrindale.api.AdvancedQuery", {2}, 1, 1, 0, 0},
    {"orrindale.api.AdvancedQuery.AdvancedQueryPart", {2, 0}, 8, 0, 0, 1},
    {"orrindale.api.AssetQuery", {3}, 7},
    {"orrindale.api.QueryStats", {5}, 3, 2, 1, 0},
    {"orrindale.api.QueryStats.HighlightedMatches", {5, 0}, 1, 0, 0, 1},
    {"orrindale.api.QueryStats.HighlightsEntry", {5, 1}, 2},
    {"orrindale.api.QueryStats.Relation", {5, 0}, -1, -1, -1, -1, 2},
    {"orrindale.api.ProcessNLPQueryResponse", {7}, 3},
};

// The tests share no state of their own; they read the descriptors in the process-wide generated
// pool, so they can run in any order once the suite setup has registered the schemas.
class CoreRegistryTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Registration has to come first because the
  // tests look files, types and extensions up by name in the pool.
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterAllSchemas().ok()); }
};

// An assertion that fails inside the helper returns from the helper alone, so the loop still goes
// on to the rows after a bad one.
TEST_F(CoreRegistryTest, Files) {
  for (const auto& row : kCoreFiles) ExpectSchemaFile(row);
}

// The rows cover a selection of the types. The totals per file in kCoreFiles are what notice a
// type that was added but has no row here.
TEST_F(CoreRegistryTest, Types) {
  for (const auto& row : kCoreTypes) ExpectType(row);
}

// The files of the schema packages, whatever their directory.
std::vector<const pb::FileDescriptor*> SchemaFilesOf(
    const std::set<std::string>& packages) {
  // The result follows the order of SchemaFilePaths. The pointers belong to the generated pool, so
  // the caller must not delete them.
  std::vector<const pb::FileDescriptor*> out;
  for (std::string_view path : SchemaFilePaths()) {
    const auto* f =
        pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
    // A path the pool does not know is skipped here without a failure; ShouldLogOnNoMethod and
    // FilesPerPackage make the same lookup and assert that it succeeds. Package names are compared
    // whole, so "orrindale.api" does not take in "orrindale.api.elf".
    if (f != nullptr && packages.count(f->package())) out.push_back(f);
  }
  return out;
}

// Subpackages are listed one by one because SchemaFilesOf matches exact names. A new subpackage
// must be added here, or the two option tests that use this set will not look at its messages.
const std::set<std::string> kAnalysisPackages = {
    "orrindale.api", "orrindale.api.elf", "orrindale.api.imphash",
    "orrindale.api.macho"};

TEST_F(CoreRegistryTest, CustomOptionsDeclared) {
  // The descriptor is looked up while the table is built, and the other members are what it must
  // report about itself.
  struct Case {
    const pb::FieldDescriptor* ext;
    std::string full_name, extendee, file, json_name;
    int number;
  };
  const auto* pool = pb::DescriptorPool::generated_pool();
  // FindExtensionByName gives null for an unknown name. The loop asserts on that before it reads
  // the descriptor.
  const auto ext = [&](const char* name) {
    return pool->FindExtensionByName(name);
  };
  const Case cases[] = {
      {ext("orrindale.api.must_obfuscate"), "orrindale.api.must_obfuscate",
       "google.protobuf.MessageOptions", "api/options.proto", "mustObfuscate",
       67832},
      {ext("orrindale.api.audit"), "orrindale.api.audit",
       "google.protobuf.FieldOptions", "api/audit.proto", "audit", 87717},
      {ext("orrindale.api.should_log"), "orrindale.api.should_log",
       "google.protobuf.MethodOptions", "api/events.proto", "shouldLog", 50001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full_name);
    ASSERT_NE(c.ext, nullptr);
    EXPECT_EQ(c.ext->full_name(), c.full_name);
    // For an extension, containing_type is the message being extended, not the scope in which the
    // extension was declared. This is what tells a message option from a field or method option.
    EXPECT_EQ(c.ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(c.ext->file()->name(), c.file);
    EXPECT_EQ(c.ext->json_name(), c.json_name);
    EXPECT_EQ(c.ext->number(), c.number);
    // Type and label together make the option a single bool, which is why the tests below can pass
    // the result of GetExtension straight to EXPECT_TRUE. A repeated option would need an index
    // there.
    EXPECT_EQ(c.ext->type(), pb::FieldDescriptor::TYPE_BOOL);
    EXPECT_EQ(c.ext->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
  }
}

// Collects the names of the messages that carry the option and compares them with a fixed list, so
// marking or unmarking a message in these packages has to be matched by an edit here.
TEST_F(CoreRegistryTest, MustObfuscateOnElevenMessages) {
  std::set<std::string> got;
  for (const auto* f : SchemaFilesOf(kAnalysisPackages)) {
    for (const auto* m : AllMessages(f)) {
      // HasExtension tells whether the option was written, not what it was set to. A message that
      // sets it to false would enter the set and then fail the check of the value, so false cannot
      // pass as a mark.
      if (m->options().HasExtension(orrindale::api::must_obfuscate)) {
        EXPECT_TRUE(m->options().GetExtension(orrindale::api::must_obfuscate));
        got.insert(m->full_name());
      }
    }
  }
  // UploadToken and QueryResourcePageToken are in this list but have no field in the audit list
  // below. ObjectId and RuleId are the other way round: their fields are audited and the messages
  // are not marked. The two options are set independently, so neither list can be derived from the
  // other.
  const std::set<std::string> want = {
      "orrindale.api.UserId",
      "orrindale.api.OrganizationId",
      "orrindale.api.EnvironmentId",
      "orrindale.api.AssetId",
      "orrindale.api.UploadToken",
      "orrindale.api.ScanReportId",
      "orrindale.api.PolicyConfigurationId",
      "orrindale.api.AssetGroupId",
      "orrindale.api.ForwarderOverrideId",
      "orrindale.api.ExclusionId",
      "orrindale.api.QueryResourcePageToken",
  };
  // Set equality works in both directions: a marked message missing from the list fails just as a
  // listed message without the mark does.
  EXPECT_EQ(got, want);
}

// Works like the test above, but one level down, on the options of the fields.
TEST_F(CoreRegistryTest, AuditOnTwentyThreeIdentifierFields) {
  std::set<std::string> got;
  for (const auto* f : SchemaFilesOf(kAnalysisPackages)) {
    for (const auto* m : AllMessages(f)) {
      for (int i = 0; i < m->field_count(); ++i) {
        const auto& opts = m->field(i)->options();
        if (opts.HasExtension(orrindale::api::audit)) {
          EXPECT_TRUE(opts.GetExtension(orrindale::api::audit));
          // The full name includes the message, which keeps fields of the same name apart:
          // ThreatActorId.name, ToolId.name and RuleId.name are three entries.
          got.insert(m->field(i)->full_name());
        }
      }
    }
  }
  // The mark belongs to a field and need not cover its whole message. UserId and ExclusionId have
  // two fields each in kCoreTypes and one entry here, while the five fields of ObjectId and the
  // three of RuleId are all listed.
  const std::set<std::string> want = {
      "orrindale.api.UserId.user_id",
      "orrindale.api.OrganizationId.organization_id",
      "orrindale.api.EnvironmentId.environment_id",
      "orrindale.api.AssetId.asset_id",
      "orrindale.api.ScanReportId.scan_report_id",
      "orrindale.api.PolicyConfigurationId.policy_configuration_id",
      "orrindale.api.AssetGroupId.asset_group_id",
      "orrindale.api.ForwarderOverrideId.forwarder_override_id",
      "orrindale.api.ExclusionId.exclusion_id",
      "orrindale.api.ObjectId.sha256",
      "orrindale.api.ObjectId.sha1",
      "orrindale.api.ObjectId.md5",
      "orrindale.api.ObjectId.sha3_256",
      "orrindale.api.ObjectId.id",
      "orrindale.api.HostnameId.hostname",
      "orrindale.api.IpAddressId.ip",
      "orrindale.api.ThreatActorId.name",
      "orrindale.api.ToolId.name",
      "orrindale.api.ThreatReportId.id",
      "orrindale.api.TagId.tag",
      "orrindale.api.RuleId.environment_id",
      "orrindale.api.RuleId.name",
      "orrindale.api.RuleId.version",
  };
  EXPECT_EQ(got, want);
}

// Goes through all the registered paths instead of kAnalysisPackages, so a method in any schema
// package counts.
TEST_F(CoreRegistryTest, ShouldLogOnNoMethod) {
  for (std::string_view path : SchemaFilePaths()) {
    const auto* f =
        pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
    ASSERT_NE(f, nullptr) << path;
    // A file without services has a count of zero and passes straight through.
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        // The presence of the option is what fails, whatever its value: a method that sets
        // should_log to false is reported as well.
        EXPECT_FALSE(method->options().HasExtension(orrindale::api::should_log))
            << method->full_name();
      }
    }
  }
}

// Reserving the number of a removed field keeps it from being reused, since old data would then be
// read as the new field. Dropping a reservation from one of these messages fails the test.
TEST_F(CoreRegistryTest, ReservedNumbersAndNames) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  struct Case {
    std::string message;
    std::vector<int> numbers;
    std::vector<std::string> names;
  };
  // The rows with two empty lists are checks too: EntityId and Asset must have no reservations at
  // all.
  const Case cases[] = {
      {"orrindale.api.ObjectId", {1, 2, 3, 4}, {}},
      {"orrindale.api.RuleId", {1}, {"id"}},
      {"orrindale.api.Environment", {4}, {}},
      {"orrindale.api.EntityId", {}, {}},
      {"orrindale.api.Asset", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const pb::Descriptor* d = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<int> numbers;
    // The end of a message's reserved range is exclusive, so a single number n is stored as n to n
    // + 1. ObjectId therefore has four ranges, 1-2, 2-3, 3-4 and 4-5. Writing them as one range "1
    // to 4" would give 1-5 and fail, although it reserves the same numbers.
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // Each number is reserved on its own.
      EXPECT_EQ(d->reserved_range(i)->end, d->reserved_range(i)->start + 1);
      numbers.push_back(d->reserved_range(i)->start);
    }
    // Vectors are compared element by element, so the expected numbers and names must be in the
    // order the descriptor lists them.
    EXPECT_EQ(numbers, c.numbers);
    std::vector<std::string> names;
    for (int i = 0; i < d->reserved_name_count(); ++i) {
      names.push_back(d->reserved_name(i));
    }
    EXPECT_EQ(names, c.names);
  }
}

// The counts add up to 50 files over the four packages. Adding or removing a schema file means
// changing the count of its package.
TEST_F(CoreRegistryTest, FilesPerPackage) {
  EXPECT_EQ(RegisteredFilesInPackage("orrindale.api"), 45);
  EXPECT_EQ(RegisteredFilesInPackage("orrindale.api.elf"), 2);
  EXPECT_EQ(RegisteredFilesInPackage("orrindale.api.imphash"), 1);
  EXPECT_EQ(RegisteredFilesInPackage("orrindale.api.macho"), 2);
  // Every file of the package lives in its directory.
  for (std::string_view path : SchemaFilePaths()) {
    const auto* f =
        pb::DescriptorPool::generated_pool()->FindFileByName(std::string(path));
    ASSERT_NE(f, nullptr) << path;
    // Whole-name comparison again: files of the subpackages skip the directory checks, as their
    // paths have a further directory.
    if (f->package() == "orrindale.api") {
      EXPECT_EQ(path.substr(0, 4), "api/") << path;
      // The search starts at index 4, just past the slash of "api/", so any slash it finds means a
      // deeper directory. "api/audit.proto" has none, while "api/elf/elf.proto" has one at index
      // 7.
      EXPECT_EQ(path.find('/', 4), std::string_view::npos) << path;
    }
  }
}

// Deprecation is a mark and does not remove the field, so both fields must still be found by name
// and also carry the option. Removing one of them from the schema fails at the null check.
TEST_F(CoreRegistryTest, DeprecatedFieldsOfIntakePolicy) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const char* name :
       {"orrindale.api.PolicyConfiguration.backscan_random_delay_mins",
        "orrindale.api.Policy.backscan_random_delay_mins"}) {
    const auto* f = pool->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(f->options().deprecated()) << name;
  }
}

}  // namespace
}  // namespace kelto::api::testing
