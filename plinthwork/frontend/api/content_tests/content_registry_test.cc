// Registry rows of the frontend's content and analysis schema files and of
// the importer schema: what each file registers, its services' methods in
// order, and the options, reserved numbers and namesakes the files carry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/audit.pb.h"
#include "api/register.h"
#include "api/registry_testing.h"
#include "base/errors/error.h"

namespace kelto::api::testing {
namespace {

namespace pb = google::protobuf;

// The package names carry no trailing dot, so they serve both for counting a package's files and
// as the prefix of a full type name.
constexpr char kFe[] = "orrindale.plinthwork.frontend.api";
constexpr char kImp[] = "orrindale.plinthwork.importer.api";
constexpr char kP3[] = "proto3";
// Import paths exactly as the schema files spell them; the import lists in kFiles are built from
// these.
constexpr char kEmpty[] = "google/protobuf/empty.proto";
constexpr char kTs[] = "google/protobuf/timestamp.proto";
constexpr char kId[] = "api/identifier.proto";

// The files of this share; they carry no file option.
const std::vector<SchemaFileRow> kFiles = {
    // path, package, syntax, go_package, imports,
    //   enums, messages, top enums, top messages, oneofs, maps, extensions,
    //   services
    {"plinthwork/importer/api/importer.proto",
     kImp,
     kP3,
     "",
     {kId, kEmpty},
     0,
     10,
     0,
     9,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/detonation.proto",
     kFe,
     kP3,
     "",
     {kId, kEmpty},
     1,
     5,
     0,
     5,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/importer.proto",
     kFe,
     kP3,
     "",
     {"plinthwork/importer/api/importer.proto"},
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/labs.proto",
     kFe,
     kP3,
     "",
     {"api/behavior.proto", kId, "api/kvx.proto"},
     0,
     5,
     0,
     4,
     0,
     1,
     0,
     1},
    {"plinthwork/frontend/api/mimetra.proto",
     kFe,
     kP3,
     "",
     {kId, "api/mimetra.proto"},
     0,
     5,
     0,
     5,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/objects.proto",
     kFe,
     kP3,
     "",
     {"api/asset.proto", "api/behavior.proto", kId, "api/magic.proto",
      "api/metadata.proto", "api/object.proto", "api/unpacker.proto",
      "plinthwork/frontend/api/labs.proto", kEmpty},
     0,
     23,
     0,
     21,
     0,
     2,
     0,
     1},
    {"plinthwork/frontend/api/query.proto",
     kFe,
     kP3,
     "",
     {"api/asset.proto", "api/c2.proto", "api/forwarder.proto", kId,
      "api/object.proto", "api/rule.proto", "api/query.proto",
      "api/metadata.proto", "api/ugc.proto", kTs},
     3,
     43,
     1,
     40,
     1,
     1,
     0,
     1},
    {"plinthwork/frontend/api/relation.proto",
     kFe,
     kP3,
     "",
     {kId, kEmpty, "api/relationship.proto"},
     1,
     8,
     0,
     8,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/kvx.proto",
     kFe,
     kP3,
     "",
     {"api/kvx.proto", kId},
     0,
     3,
     0,
     2,
     0,
     1,
     0,
     1},
    {"plinthwork/frontend/api/rules.proto",
     kFe,
     kP3,
     "",
     {"api/audit.proto", kId, "api/rule.proto", kEmpty},
     1,
     24,
     0,
     21,
     0,
     3,
     0,
     1},
    {"plinthwork/frontend/api/scan.proto",
     kFe,
     kP3,
     "",
     {"api/metadata.proto", "plinthwork/frontend/api/objects.proto",
      "google/protobuf/any.proto"},
     0,
     6,
     0,
     6,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/tags.proto",
     kFe,
     kP3,
     "",
     {"api/tag.proto", kEmpty},
     0,
     9,
     0,
     9,
     0,
     0,
     0,
     1},
    {"plinthwork/frontend/api/threat_reports.proto",
     kFe,
     kP3,
     "",
     {"api/object.proto", "api/relationship.proto", "api/threat_intel.proto",
      kId, "api/ugc.proto", "google/protobuf/field_mask.proto", kTs, kEmpty},
     2,
     35,
     0,
     31,
     1,
     2,
     0,
     1},
    {"plinthwork/frontend/api/ugc.proto",
     kFe,
     kP3,
     "",
     {"api/edr_alert.proto", kId, "api/ugc.proto", kEmpty, kTs},
     0,
     25,
     0,
     24,
     1,
     0,
     0,
     1},
};

// Turns a name relative to the frontend package into a full one: "Objects.GetObject" becomes
// "orrindale.plinthwork.frontend.api.Objects.GetObject". The tables below call it during static
// initialization, which works because kFe is a constexpr array and needs no construction of its
// own.
std::string Fe(const std::string& name) {
  return std::string(kFe) + "." + name;
}

// An index path leads from the file down to the type: {4, 0} is the first type nested in the
// file's fifth message. Messages and enumerations are numbered apart, so ObjectMatches has both a
// message and an enumeration at {21, 0}. Enumeration rows put -1 in the four message columns and
// give their number of values last. A map field adds a nested entry message: ObjectsRuleMatches
// has one field and one nested type, MatchesEntry, which in turn has two fields, key and value.
const std::vector<TypeRow> kTypes = {
    // full name, index path, fields, nested messages, nested enums, oneofs,
    //   values
    {Fe("ObjectsRuleMatches"), {4}, 1, 1},
    {Fe("ObjectsRuleMatches.MatchesEntry"), {4, 0}, 2},
    {Fe("ObjectChunk"), {5}, 1},
    {Fe("EnvironmentObjectId"), {6}, 3},
    {Fe("MagicForObjects"), {14}, 1, 1},
    {Fe("ObjectUnpackerState"), {17}, 1},
    {Fe("ListObjectsHashesResponse"), {20}, 1},
    {Fe("GetDetonationStateResponse.Status"), {3, 0}, -1, -1, -1, -1, 6},
    {Fe("SetDetonationStateRequest"), {4}, 3},
    {Fe("OrderDirection"), {0}, -1, -1, -1, -1, 2},
    {Fe("QueryAssetsRequest.OrderBy"), {1, 0}, -1, -1, -1, -1, 8},
    {Fe("QueryObjectsRequest"), {2}, 13, 0, 1, 1},
    {Fe("QueryObjectsRequest.OrderBy"), {2, 0}, -1, -1, -1, -1, 4},
    {Fe("BatchQuerySimilarObjectsResponse.SimilarObjectsEntry"), {5, 0}, 2},
    {Fe("QueryFilter"), {9}, 5},
    {Fe("ValidateCELResponse.Location"), {17, 0}, 2},
    {Fe("ValidateCELResponse.CompilationError"), {17, 1}, 2},
    {Fe("BatchGetHostnameMetadataResponse"), {39}, 1},
    {Fe("CompileRuleError.CompileRuleErrorCode"), {6, 0}, -1, -1, -1, -1, 22},
    {Fe("RuleStatus"), {13}, 2},
    {Fe("VelorunResponse.ResultsEntry"), {20, 0}, 2},
    {Fe("GetRelationshipRequest.Direction"), {0, 0}, -1, -1, -1, -1, 3},
    {Fe("DeleteTagRequest"), {8}, 2},
    {Fe("ListThreatReportObjectMatchesResponse.SourceEntitiesEntry"),
     {7, 0},
     2},
    {Fe("ListThreatReportObjectMatchesResponse.EntityIds"), {7, 1}, 1},
    {Fe("ThreatReport"), {19}, 11},
    {Fe("ObjectMatches.HighlightedObjects"), {21, 0}, 1},
    {Fe("ObjectMatches.HighlightsEntry"), {21, 1}, 2},
    {Fe("ObjectMatches.CountRelation"), {21, 0}, -1, -1, -1, -1, 2},
    {Fe("UpdateThreatReportRequest.UpdateOperation"),
     {26, 0},
     -1,
     -1,
     -1,
     -1,
     4},
    {Fe("ExtractThreatReportEntitiesRequest"), {30}, 3},
    {Fe("GetGeneratedContentResponse.GeneratedContent"), {13, 0}, 4},
    {Fe("SetGeneratedContentRequest"), {14}, 4, 0, 0, 1},
    {Fe("GetKvxTraceWithSummaryResponse.StatusesEntry"), {1, 0}, 2},
    {Fe("ListDetonationRecordsResponse"), {3}, 1},
    {Fe("GetKvxTraceResponse.StatusesEntry"), {1, 0}, 2},
    {Fe("SimilarObject"), {4}, 3},
    {std::string(kImp) + ".ListSubscriptionsResponse.Subscription", {5, 0}, 2},
    {std::string(kImp) + ".RemoveSyncedRepoRequest", {8}, 2},
};

// The message totals in kFiles include nested types and map entries. The labs file, for example,
// has 5 messages of which 4 are at the top, and its one map accounts for the fifth. Adding a map
// field therefore changes two columns of its row.
TEST(FrontendContentRegistryTest, Files) {
  errors::Error err = RegisterAllSchemas();
  // An EXPECT, so that a registration error is reported with its text and the rows are still
  // compared; they can then show which file is affected.
  EXPECT_TRUE(err.ok()) << err.Message();
  for (const SchemaFileRow& row : kFiles) ExpectSchemaFile(row);
}

// Inserting a message or an enumeration in the middle of a schema file shifts the index paths of
// those behind it, so rows of untouched types may need new paths too.
TEST(FrontendContentRegistryTest, Types) {
  for (const TypeRow& row : kTypes) ExpectType(row);
}

TEST(FrontendContentRegistryTest, PackagesHoldAllTheirFiles) {
  // Counts the whole package, while kFiles has 13 rows for it. Adding a schema file to the
  // frontend package changes this number even if the tables here stay the same.
  EXPECT_EQ(RegisteredFilesInPackage(kFe), 26);
  EXPECT_EQ(RegisteredFilesInPackage(kImp), 1);
}

// What one service must look like. The test compares the lists whole, so a method that is added,
// dropped or renamed fails just as a wrong one does.
struct ServiceRow {
  std::string file;
  std::string service;  // full name
  // Short names in declaration order. A vector, because the order is part of what is compared.
  std::vector<std::string> methods;
  // The methods whose replies are streamed, a subset of `methods`. A set, because their order says
  // nothing more; it is empty for a service with unary methods alone.
  std::set<std::string> server_streams;
};

// One row for each file in kFiles, as each of those files declares one service. A new method goes
// into the list at its place in the schema file, not at the end. The importer's own service has
// five methods, while its frontend counterpart offers the first three of them.
const std::vector<ServiceRow> kServices = {
    {"plinthwork/frontend/api/objects.proto",
     Fe("Objects"),
     {"GetObject", "GetObjectMetadata", "GetStrings", "GetExtractedMetadata",
      "GetExtractedMetadatas", "GetAllMetadataForObjects", "CreateDetonation",
      "BatchCreateDetonations", "GetDetonation", "ListDetonationRecords",
      "GetObjectsRuleMatches", "GetAssetCountForObjects",
      "GetObjectRelationships", "GetDetonationRawReport", "CopyObject",
      "ListObjectsHashes"},
     {"GetObject"}},
    {"plinthwork/frontend/api/detonation.proto",
     Fe("Detonation"),
     {"GetObjectToDetonate", "GetDetonationState", "SetDetonationState"},
     {}},
    {"plinthwork/frontend/api/query.proto",
     Fe("Query"),
     {"QueryAssets",
      "QueryObjects",
      "QuerySimilarObjects",
      "BatchQuerySimilarObjects",
      "QueryYaraRules",
      "QueryIPAddresses",
      "QueryHostnames",
      "ValidateCELQuery",
      "GetProcessedNLPQuery",
      "ListRulesPaginated",
      "BatchGetRulesMatchCounts",
      "ListEnvironmentMatchCounts",
      "GetAssetSummary",
      "GetAdvancedQuery",
      "GetHostnamesMetadata",
      "GetIpMetadata",
      "BatchGetIpMetadata",
      "GetHostnameMetadata",
      "BatchGetHostnameMetadata",
      "GetIPsByHostnames",
      "GetHostnamesByIPs",
      "GetHostnamesByRange",
      "GetHostnameDNSHistory"},
     {}},
    {"plinthwork/frontend/api/rules.proto",
     Fe("Rules"),
     {"CreateRule", "GetRule", "GetRuleProgress", "BatchUpdateRuleStatuses",
      "DeleteRule", "BatchDeleteRules", "CompileRule", "OneOffScan",
      "PredictiveScan", "Velorun"},
     {}},
    {"plinthwork/importer/api/importer.proto",
     std::string(kImp) + ".YaraImporter",
     {"Subscribe", "Unsubscribe", "ListSubscriptions", "GetSyncedRepo",
      "RemoveSyncedRepo"},
     {}},
    {"plinthwork/frontend/api/importer.proto",
     Fe("YaraImporterFrontend"),
     {"Subscribe", "Unsubscribe", "ListSubscriptions"},
     {}},
    {"plinthwork/frontend/api/scan.proto",
     Fe("Scan"),
     {"RunScan", "YaraScan", "RunScanJob"},
     {}},
    {"plinthwork/frontend/api/threat_reports.proto",
     Fe("ThreatReports"),
     {"CreateThreatReport", "UploadThreatReport", "ListThreatReports",
      "ListThreatReportObjectMatches", "ListThreatReportMatchSummaries",
      "GetThreatReportMatchSummary", "GetThreatReport", "StreamObjectMatches",
      "DeleteThreatReports", "UpdateThreatReport",
      "GetThreatReportExtractedMetadataSummary", "ShareThreatReport",
      "ExtractThreatReportEntities", "GenerateThreatReportSummary",
      "ListThreatReportSummaries", "GetLatestThreatReportsStatuses",
      "SetThreatReportStatus"},
     {"StreamObjectMatches"}},
    {"plinthwork/frontend/api/relation.proto",
     Fe("Relation"),
     {"GetRelationship", "ListRelationships", "CreateRelationship",
      "BatchCreateRelationships", "DeleteRelationship",
      "BatchDeleteRelationships"},
     {}},
    {"plinthwork/frontend/api/tags.proto",
     Fe("Tags"),
     {"CreateTag", "BatchCreateTags", "DeleteTag", "BatchDeleteTags",
      "QueryTags", "BatchQueryTags"},
     {}},
    {"plinthwork/frontend/api/ugc.proto",
     Fe("UserGeneratedContent"),
     {"GetFileOpinions", "GetOpinions", "SetOpinion", "DeleteOpinions",
      "GetComments", "AddComment", "DeleteComments", "GetGeneratedContent",
      "SetGeneratedContent", "GetEdrAlerts", "CreateInvestigation",
      "GetInvestigation", "ListInvestigations", "UpdateInvestigation",
      "DeleteInvestigation"},
     {}},
    {"plinthwork/frontend/api/labs.proto",
     Fe("Labs"),
     {"GetKvxTraceWithSummary"},
     {}},
    {"plinthwork/frontend/api/kvx.proto", Fe("KVX"), {"GetKvxTrace"}, {}},
    {"plinthwork/frontend/api/mimetra.proto",
     Fe("Mimetra"),
     {"GetTimeline", "GetVariantsSummary"},
     {}},
};

TEST(FrontendContentRegistryTest, ServicesAndMethodOrder) {
  // The generated pool holds the descriptors of the schemas compiled into this binary, so services
  // are found by full name without opening any schema file.
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const ServiceRow& row : kServices) {
    SCOPED_TRACE(row.service);
    const pb::ServiceDescriptor* service = pool->FindServiceByName(row.service);
    // The lines below use the pointer, so a service that is not found must end the test here. The
    // rows behind it are then not checked in this run.
    ASSERT_NE(service, nullptr) << "not registered";
    // The lookup is by full name, which does not include the file. This catches a service that
    // moved to another file of the same package.
    EXPECT_EQ(service->file()->name(), row.file);
    std::vector<std::string> methods;
    std::set<std::string> streams;
    // Descriptor indexes follow the order of declaration, so pushing the names in index order
    // gives the list to compare with the row.
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      methods.push_back(m->name());
      if (m->server_streaming()) streams.insert(m->name());
      EXPECT_FALSE(m->client_streaming()) << m->name();
      // Options serialize to nothing as long as none is set. Comparing the bytes covers them all
      // at once, including custom options, without naming any of them.
      EXPECT_EQ(m->options().SerializeAsString(), "") << m->name();
    }
    // Swapping two methods fails here although the service still has the same names.
    EXPECT_EQ(methods, row.methods);
    // Compares in both directions: a method that starts to stream fails, and so does GetObject or
    // StreamObjectMatches if it stops.
    EXPECT_EQ(streams, row.server_streams);
  }
}

// A few request and reply types that bind: the streams' messages, the
// importer's types on the frontend service, the two Subscribe methods.
TEST(FrontendContentRegistryTest, MethodTypes) {
  struct Case {
    std::string method;  // service full name, a dot, the method
    std::string input;
    std::string output;
  };
  // Output types are given in full because short names are ambiguous here. GetAssetSummary replies
  // with the frontend's own AssetSummary, while CreateTag replies with the Tag of orrindale.api.
  // Both Subscribe methods use the importer package's messages, so the frontend service needs no
  // copies of them.
  const std::vector<Case> cases = {
      {Fe("Objects.GetObject"), Fe("EnvironmentObjectId"), Fe("ObjectChunk")},
      {Fe("Objects.ListDetonationRecords"), Fe("ListDetonationRecordsRequest"),
       Fe("ListDetonationRecordsResponse")},
      {Fe("Objects.CopyObject"), Fe("CopyObjectRequest"),
       "google.protobuf.Empty"},
      {Fe("ThreatReports.StreamObjectMatches"), Fe("ObjectMatchesRequest"),
       Fe("ObjectMatches")},
      {Fe("Rules.CreateRule"), Fe("CreateRuleRequest"), "orrindale.api.Rule"},
      {Fe("Tags.CreateTag"), Fe("CreateTagRequest"), "orrindale.api.Tag"},
      {Fe("Query.GetAssetSummary"), Fe("GetAssetSummaryRequest"),
       Fe("AssetSummary")},
      {Fe("YaraImporterFrontend.Subscribe"),
       std::string(kImp) + ".SubscribeRequest",
       std::string(kImp) + ".SubscribeResponse"},
      {std::string(kImp) + ".YaraImporter.Subscribe",
       std::string(kImp) + ".SubscribeRequest",
       std::string(kImp) + ".SubscribeResponse"},
      {Fe("Mimetra.GetTimeline"), Fe("GetTimelineRequest"),
       "orrindale.api.Timeline"},
  };
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The method's full name is the service's full name, a dot and the method, so one lookup finds
    // both; a wrong service name gives null as well.
    const pb::MethodDescriptor* m = pool->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), c.input);
    EXPECT_EQ(m->output_type()->full_name(), c.output);
  }
}

// Every message of these files, for the checks that cover all fields.
std::vector<const pb::Descriptor*> AllMessages() {
  // Gathers the messages in the order of kFiles. The pointers belong to the generated pool, so the
  // caller frees nothing.
  std::vector<const pb::Descriptor*> out;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const SchemaFileRow& row : kFiles) {
    const pb::FileDescriptor* file = pool->FindFileByName(row.path);
    // A file that is not registered is passed over here, since the test of the files reports it.
    // The checks built on this list then miss its fields and fail wherever they expected one.
    if (file == nullptr) continue;
    // The qualifier picks the overload of the enclosing namespace that takes a file. Without it,
    // the function being defined here would hide that overload and the call would not compile.
    // Nested messages must be in its result, as the deprecated fields include one of
    // GetGeneratedContentResponse.GeneratedContent.
    for (const pb::Descriptor* m : testing::AllMessages(file)) out.push_back(m);
  }
  return out;
}

TEST(FrontendContentRegistryTest, DeprecatedFieldsAreExactlyTheseOnes) {
  // Full field names: message, dot, field. EnvironmentObjectId and EnvironmentObjectsId differ by
  // one letter and are two messages, each with its own deprecated field. Marking a field as
  // deprecated, or removing the mark, needs a change to this list.
  const std::set<std::string> want = {
      Fe("EnvironmentObjectId.environment_id"),
      Fe("EnvironmentObjectsId.environment_id"),
      Fe("AssetQueryFilter.environment_id"),
      Fe("QueryAssetsRequest.filter"),
      Fe("QueryObjectsRequest.filter"),
      Fe("QueryObjectsRequest.advanced_query"),
      Fe("QueryObjectsRequest.object_environment_ids"),
      Fe("QueryFilter.environment_id"),
      Fe("CreateRuleRequest.environment_id"),
      Fe("DeleteRuleRequest.environment_id"),
      Fe("DeleteTagRequest.original_tag"),
      Fe("GetThreatReportMatchSummaryRequest.object_environment_ids"),
      Fe("UploadThreatReportRequest.environment_id"),
      Fe("DeleteThreatReportsRequest.environment_id"),
      Fe("ThreatReport.environment_id"),
      Fe("GetThreatReportRequest.report_environment_ids"),
      Fe("GetThreatReportRequest.object_environment_ids"),
      Fe("ObjectMatchesRequest.environment_ids"),
      Fe("GenerateValueReportRequest.report_environment_ids"),
      Fe("GenerateValueReportRequest.object_environment_ids"),
      Fe("SetOpinionRequest.object_id"),
      Fe("GetCommentsRequest.object_id"),
      Fe("AddCommentRequest.object_id"),
      Fe("GetGeneratedContentRequest.object_ids"),
      Fe("GetGeneratedContentResponse.GeneratedContent.object_id"),
      Fe("SetGeneratedContentRequest.object_ids"),
  };
  std::set<std::string> got;
  for (const pb::Descriptor* m : AllMessages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      // An option that is not set reads as false, so fields without any options drop out here.
      if (m->field(i)->options().deprecated()) {
        got.insert(m->field(i)->full_name());
      }
    }
  }
  // Equality of the sets rather than a search for the listed names: a newly deprecated field fails
  // the test as much as one that lost its mark. Sets also make the order of files and fields
  // irrelevant.
  EXPECT_EQ(got, want);
}

TEST(FrontendContentRegistryTest, AuditOptionOnlyOnScanDefinitions) {
  std::set<std::string> got;
  for (const pb::Descriptor* m : AllMessages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* f = m->field(i);
      // The audit option is an extension of the field options, declared in the audit schema. On a
      // field that does not carry it, GetExtension returns the default, which is false.
      if (f->options().GetExtension(orrindale::api::audit)) {
        got.insert(f->full_name());
      }
    }
  }
  // The rule text of CreateRuleRequest is not in the set although its field has the same name: the
  // option belongs to a single field and does not follow the name. Setting it on a further field
  // of these files fails the test until the field is listed.
  EXPECT_EQ(got,
            (std::set<std::string>{Fe("PredictiveScanRequest.rule_definition"),
                                   Fe("VelorunRequest.rule_definition")}));
}

TEST(FrontendContentRegistryTest, ReservedNumbersAreExactlyTheseOnes) {
  // One pair for each reserved number, with the message's full name. The protobuf compiler refuses
  // a field that uses a reserved number, so an entry that disappears means the number could be
  // taken again with another meaning, and old bytes would be misread.
  const std::set<std::pair<std::string, int>> want = {
      {Fe("GetDetonationRequest"), 1},
      {Fe("QueryYaraRulesRequest"), 2},
      {Fe("QueryYaraRulesRequest"), 3},
      {Fe("QueryYaraRulesRequest"), 4},
      {Fe("QueryYaraRulesRequest"), 5},
      {Fe("GenerateThreatReportSummaryRequest"), 2},
      {Fe("ListThreatReportMatchSummariesRequest"), 4},
      {Fe("ListThreatReportMatchSummariesRequest"), 5},
      {Fe("ThreatReportObjectMatchExecutionTimes"), 3},
      {Fe("ListThreatReportsRequest"), 4},
      {Fe("ListThreatReportsRequest"), 5},
      {Fe("ListThreatReportsRequest"), 6},
      {Fe("ThreatReport"), 10},
      {Fe("ThreatReport"), 14},
  };
  std::set<std::pair<std::string, int>> got;
  for (const pb::Descriptor* m : AllMessages()) {
    // The schemas reserve numbers and no names. Reserved names are counted apart from the ranges,
    // so the set below would not show them.
    EXPECT_EQ(m->reserved_name_count(), 0) << m->full_name();
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      const auto* range = m->reserved_range(i);
      // The end of a range is exclusive: 2 to 5 is stored as start 2 and end 6 and yields 2, 3, 4
      // and 5. Taking ranges apart into numbers makes the result the same whether the schema
      // writes one range or four single numbers.
      for (int n = range->start; n < range->end; ++n) {
        got.insert({m->full_name(), n});
      }
    }
  }
  EXPECT_EQ(got, want);
}

// Some short names exist both in the frontend package and in orrindale.api, or differ by a plural.
// The checks go by full name, because a reference that resolved to the wrong one could still look
// right in the schema.
TEST(FrontendContentRegistryTest, NamesakesAreDistinctTypes) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  // A message in the frontend package and an enumeration in orrindale.api share this short name,
  // so each is looked up by its own kind.
  EXPECT_NE(pool->FindMessageTypeByName(Fe("RuleStatus")), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("orrindale.api.RuleStatus"), nullptr);
  const pb::Descriptor* similar =
      pool->FindMessageTypeByName(Fe("SimilarObjects"));
  ASSERT_NE(similar, nullptr);
  // `field(0)` is the first field declared, whatever its number. The plural message holds elements
  // of the singular one, and both are in the frontend package.
  EXPECT_EQ(similar->field(0)->message_type()->full_name(),
            Fe("SimilarObject"));
  const pb::Descriptor* summary =
      pool->FindMessageTypeByName(Fe("AssetSummary"));
  ASSERT_NE(summary, nullptr);
  // The frontend's AssetSummary wraps the one of orrindale.api. Protobuf resolves a short name
  // from the innermost scope outwards, so an unqualified reference in the schema would mean the
  // wrapper itself.
  EXPECT_EQ(summary->field(0)->message_type()->full_name(),
            "orrindale.api.AssetSummary");
  const pb::Descriptor* state =
      pool->FindMessageTypeByName(Fe("ObjectUnpackerState"));
  ASSERT_NE(state, nullptr);
  // The same pattern with two kinds of type: the message's first field is an enumeration of the
  // same short name from orrindale.api, hence `enum_type()` here and not `message_type()`.
  EXPECT_EQ(state->field(0)->enum_type()->full_name(),
            "orrindale.api.ObjectUnpackerState");
}

}  // namespace
}  // namespace kelto::api::testing
