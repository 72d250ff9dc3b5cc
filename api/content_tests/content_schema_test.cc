// Descriptor rows, wire bytes and text forms of the content schema files:
// objects, tags, relationships, variant timelines, rules, scan reports, user
// content, threat intelligence, saved settings, triggers and KVX traces.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/enum_text.h"
#include "api/kvx.pb.h"
#include "api/mimetra.pb.h"
#include "api/object.pb.h"
#include "api/opinion_verdict.h"
#include "api/preference.pb.h"
#include "api/registry_testing.h"
#include "api/relationship.pb.h"
#include "api/rule.pb.h"
#include "api/scan_report.pb.h"
#include "api/tag.pb.h"
#include "api/text_form.h"
#include "api/threat_intel.pb.h"
#include "api/trigger.pb.h"
#include "api/ugc.pb.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orrindale::api {
namespace {

namespace pb = google::protobuf;
using kelto::api::EnumText;
using kelto::api::IsSafe;
using kelto::api::TextForm;
using kelto::api::testing::AllMessages;
using kelto::api::testing::Hex;
using kelto::api::testing::Unhex;

// The generated pool holds the descriptors compiled into this binary, so lookups by file path or
// full name need no .proto text at run time. A name that isn't registered gives null, which is why
// the tests check most lookups before using them.
const pb::DescriptorPool* Pool() {
  return pb::DescriptorPool::generated_pool();
}

// The paths are the names under which the files are registered, so they must match the import
// paths exactly. FileRows checks its row count against this list, and DeprecatedFieldsAndJsonNames
// walks every file in it.
const std::vector<std::string>& ContentFiles() {
  // Built once on first use and deliberately never deleted, so no destructor runs at exit and the
  // returned reference stays valid throughout.
  static const auto* files = new std::vector<std::string>{
      "api/object.proto",  "api/tag.proto",          "api/relationship.proto",
      "api/mimetra.proto", "api/rule.proto",         "api/scan_report.proto",
      "api/ugc.proto",     "api/threat_intel.proto", "api/preference.proto",
      "api/trigger.proto", "api/kvx.proto"};
  return *files;
}

// The field name with each underscore dropped and the character after it
// upper-cased.
std::string DefaultJsonName(const std::string& name) {
  // An underscore is never copied; it only sets the flag for the next character. So
  // "global_first_seen_time" gives "globalFirstSeenTime". A run of underscores acts as one, and a
  // trailing one simply disappears.
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // Only a lower-case ASCII letter changes. A digit after an underscore is copied as it is, so
      // "sha3_256" becomes "sha3256".
      out +=
          upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      // The flag is spent on the first character after the underscore even if that was a digit, so
      // a letter following the digit keeps its case.
      upper = false;
    }
  }
  return out;
}

TEST(ContentSchemaTest, FileRows) {
  using kelto::api::testing::ExpectSchemaFile;
  using kelto::api::testing::SchemaFileRow;
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string pkg = "orrindale.api";
  const std::string go = "orrindale/api";
  // path, package, syntax, go_package, imports, enums, messages, top enums,
  // top messages, oneofs, maps.
  const std::vector<SchemaFileRow> rows = {
      {"api/object.proto",
       pkg,
       "proto3",
       go,
       {"api/identifier.proto", ts},
       2,
       8,
       2,
       8,
       0,
       0},
      {"api/tag.proto",
       pkg,
       "proto3",
       go,
       {"api/identifier.proto"},
       1,
       2,
       0,
       2,
       0,
       0},
      {"api/relationship.proto",
       pkg,
       "proto3",
       go,
       {"api/auth.proto", "api/identifier.proto", ts,
        "google/protobuf/any.proto"},
       1,
       2,
       1,
       2,
       0,
       0},
      {"api/mimetra.proto",
       pkg,
       "proto3",
       go,
       {"api/identifier.proto", ts},
       0,
       5,
       0,
       5,
       1,
       0},
      {"api/rule.proto",
       pkg,
       "proto3",
       go,
       {"api/identifier.proto", ts},
       5,
       7,
       5,
       7,
       0,
       0},
      {"api/scan_report.proto",
       pkg,
       "proto3",
       go,
       {ts, "api/identifier.proto", "api/object.proto", "api/query.proto"},
       0,
       7,
       0,
       5,
       0,
       0},
      {"api/ugc.proto",
       pkg,
       "proto3",
       go,
       {"api/auth.proto", "api/identifier.proto", ts},
       4,
       7,
       4,
       6,
       0,
       1},
      {"api/threat_intel.proto",
       pkg,
       "proto3",
       go,
       {ts, "api/identifier.proto", "api/ugc.proto", "api/auth.proto"},
       5,
       9,
       3,
       7,
       1,
       0},
      {"api/preference.proto",
       pkg,
       "proto3",
       go,
       {ts, "api/identifier.proto", "api/threat_intel.proto"},
       2,
       3,
       0,
       2,
       0,
       1},
      {"api/trigger.proto",
       pkg,
       "proto3",
       go,
       {ts, "api/identifier.proto", "api/opswat.proto",
        "api/malware_index.proto", "api/ugc.proto"},
       5,
       10,
       0,
       2,
       0,
       0},
      {"api/kvx.proto",
       pkg,
       "proto3",
       go,
       {"api/asset.proto", "api/object.proto", "api/environment.proto",
        "api/identifier.proto", "api/magic.proto", "api/malware_index.proto",
        ts},
       2,
       2,
       2,
       2,
       0,
       0},
  };
  // Guards against a file being added to one list and not the other. It compares sizes only, so a
  // wrong path in a row has to be caught by the row's own check.
  ASSERT_EQ(rows.size(), ContentFiles().size());
  for (const SchemaFileRow& row : rows) {
    // Adds the path to any failure reported inside the helper, which would otherwise not say which
    // row was being checked.
    SCOPED_TRACE(row.path);
    ExpectSchemaFile(row);
  }

  // Top-level declarations in file order.
  struct Names {
    std::string path;
    std::vector<std::string> enums;
    std::vector<std::string> messages;
  };
  // Order matters here, not just membership: a type's position in its file is the index that
  // IndexPaths uses, so inserting a message before another shifts the later ones. An empty list
  // states that the file declares no top-level type of that kind.
  const std::vector<Names> names = {
      {"api/object.proto",
       {"ExistanceState", "ObjectRelation"},
       {"Object", "EnvironmentTimestamp", "ObjectRelationships",
        "RelatedObject", "RuleMatch", "SimilarObject",
        "GetDetonationRawReportRequest", "GetDetonationRawReportResponse"}},
      {"api/tag.proto", {}, {"Tag", "TagFilter"}},
      {"api/relationship.proto",
       {"RelationshipType"},
       {"Relationship", "RelationshipMetadata"}},
      {"api/mimetra.proto",
       {},
       {"Timeline", "VariantsSummary", "TimelineRow", "AssetInfo",
        "TlshDistance"}},
      {"api/rule.proto",
       {"YaraRuleType", "RulesOrderProperty", "RuleStatus", "HashedRuleStatus",
        "MatchType"},
       {"RuleError", "Rule", "EnvironmentMatchCount",
        "RuleEnvironmentMatchCount", "RuleObjectMatchCount",
        "RuleIdObjectMatchCount", "RuleProgress"}},
      {"api/scan_report.proto",
       {},
       {"ScanReport", "ReportSection", "FileMatch", "DirectStrings",
        "Histogram"}},
      {"api/ugc.proto",
       {"OpinionVerdict", "CommentAction", "InvestigationPermission",
        "ReportStatus"},
       {"Opinion", "Comment", "Investigation", "ThreatReportStatus",
        "ThreatReportStatusesMap", "ThreatReportStatuses"}},
      {"api/threat_intel.proto",
       {"BundleFormat", "ThreatReportFileFormat", "ThreatReportSource"},
       {"IndicatorBundleChunk", "Indicators", "ValueReport",
        "ThreatReportFilters", "ThreatReportSummary",
        "ThreatReportSummaryMetadata", "ThreatReport"}},
      {"api/preference.proto", {}, {"SavedSetting", "IndicatorSettings"}},
      {"api/trigger.proto", {}, {"Trigger", "TriggerNotification"}},
      {"api/kvx.proto",
       {"KvxObjectType", "KvxStatus"},
       {"KvxObject", "KvxAsset"}},
  };
  for (const Names& n : names) {
    SCOPED_TRACE(n.path);
    const pb::FileDescriptor* file = Pool()->FindFileByName(n.path);
    // A fatal check, because the loops below dereference the pointer. It ends the whole test, so
    // later files are not looked at after a missing one.
    ASSERT_NE(file, nullptr);
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i)
      enums.push_back(file->enum_type(i)->name());
    // Comparing whole vectors catches a missing, extra, renamed or moved enum in one step.
    EXPECT_EQ(enums, n.enums);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i)
      messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, n.messages);
  }
}

// An index path gives the position at each nesting level, counted from zero within the file. {0,
// 0, 4} is the first message, its first nested message, then that one's fifth:
// Trigger.Condition.AuditEventMatch. For an enum the last index counts among enums instead, so {1,
// 0} in api/trigger.proto is both TriggerNotification.Sighting and TriggerNotification.MatchType.
// Enum rows put -1 in the message columns and give their value count last.
TEST(ContentSchemaTest, IndexPaths) {
  using kelto::api::testing::ExpectType;
  using kelto::api::testing::TypeRow;
  // full name, index path, fields, nested messages, nested enums, oneofs,
  // values.
  const std::vector<TypeRow> rows = {
      {"orrindale.api.Object", {0}, 8, 0, 0, 0},
      {"orrindale.api.GetDetonationRawReportResponse", {7}, 3},
      {"orrindale.api.TagFilter", {1}, 6, 0, 1, 0},
      {"orrindale.api.TimelineRow", {2}, 5, 0, 0, 1},
      {"orrindale.api.Rule", {1}, 9, 0, 0, 0},
      {"orrindale.api.FileMatch", {2}, 3, 1, 0, 0},
      {"orrindale.api.FileMatch.Signer", {2, 0}, 1},
      {"orrindale.api.Histogram.Entry", {4, 0}, 2},
      {"orrindale.api.ThreatReportStatusesMap.StatusMapEntry", {4, 0}, 2},
      {"orrindale.api.ThreatReportStatuses", {5}, 1},
      {"orrindale.api.IndicatorBundleChunk", {0}, 2, 2, 0, 1},
      {"orrindale.api.IndicatorBundleChunk.Payload", {0, 1}, 1},
      {"orrindale.api.IndicatorSettings.AdditionalIndicatorsEntry", {1, 0}, 2},
      {"orrindale.api.Trigger", {0}, 5, 2, 0, 0},
      {"orrindale.api.Trigger.Condition", {0, 0}, 8, 5, 2, 0},
      {"orrindale.api.Trigger.Condition.AVMatch", {0, 0, 0}, 2},
      {"orrindale.api.Trigger.Condition.DunvexMatch", {0, 0, 1}, 0},
      {"orrindale.api.Trigger.Condition.AuditEventMatch", {0, 0, 4}, 1},
      {"orrindale.api.Trigger.Action", {0, 1}, 3, 0, 2, 0},
      {"orrindale.api.TriggerNotification", {1}, 11, 1, 1, 0},
      {"orrindale.api.TriggerNotification.Sighting", {1, 0}, 6},
      {"orrindale.api.KvxAsset", {1}, 3, 0, 0, 0},
      {"orrindale.api.ObjectRelation", {1}, -1, -1, -1, -1, 5},
      {"orrindale.api.RuleStatus", {2}, -1, -1, -1, -1, 5},
      {"orrindale.api.MatchType", {4}, -1, -1, -1, -1, 3},
      {"orrindale.api.TagFilter.FilteringType", {1, 0}, -1, -1, -1, -1, 2},
      {"orrindale.api.RelationshipType", {0}, -1, -1, -1, -1, 34},
      {"orrindale.api.OpinionVerdict", {0}, -1, -1, -1, -1, 6},
      {"orrindale.api.ReportStatus", {3}, -1, -1, -1, -1, 6},
      {"orrindale.api.ThreatReportSource", {2}, -1, -1, -1, -1, 44},
      {"orrindale.api.ThreatReportSummary.Status", {4, 0}, -1, -1, -1, -1, 5},
      {"orrindale.api.ThreatReportSummaryMetadata.ThreatReportSummaryFileType",
       {5, 0},
       -1,
       -1,
       -1,
       -1,
       3},
      {"orrindale.api.SavedSetting.EntityType", {0, 1}, -1, -1, -1, -1, 3},
      {"orrindale.api.Trigger.Condition.State", {0, 0, 0}, -1, -1, -1, -1, 3},
      {"orrindale.api.Trigger.Condition.AuditEventType",
       {0, 0, 1},
       -1,
       -1,
       -1,
       -1,
       6},
      {"orrindale.api.Trigger.Action.Version", {0, 1, 1}, -1, -1, -1, -1, 4},
      {"orrindale.api.TriggerNotification.MatchType",
       {1, 0},
       -1,
       -1,
       -1,
       -1,
       9},
      {"orrindale.api.KvxStatus", {1}, -1, -1, -1, -1, 3},
  };
  for (const TypeRow& row : rows) {
    SCOPED_TRACE(row.full_name);
    // The path does not name the file, and {0} occurs in several rows, so the full name is what
    // tells the types apart.
    ExpectType(row);
  }
}

// Declaration order is the descriptor's order; the numbers are the wire's.
TEST(ContentSchemaTest, FieldsOutOfNumberOrder) {
  // Each case lists a message's complete fields as name and number pairs, in the order in which
  // the schema declares them.
  struct Case {
    std::string message;
    std::vector<std::pair<std::string, int>> fields;
  };
  // The two orders have different effects. Trigger.Action declares type as 2 before uri as 1, so
  // its text form starts with type while its encoding starts with uri;
  // TextFormFollowsDeclarationOrder and EncodedBytes pin one side each. Moving a declaration
  // therefore changes the text but not the bytes, whereas changing a number breaks data already
  // stored.
  const std::vector<Case> cases = {
      {"orrindale.api.Object",
       {{"id", 15},
        {"sha256", 1},
        {"md5", 9},
        {"sha1", 10},
        {"sha3_256", 17},
        {"size", 4},
        {"global_first_seen_time", 11},
        {"environment_first_seen", 13}}},
      {"orrindale.api.SimilarObject", {{"object", 1}, {"similarity", 5}}},
      {"orrindale.api.Tag",
       {{"name", 5},
        {"key", 1},
        {"value", 2},
        {"environment_id", 3},
        {"entity_id", 4}}},
      {"orrindale.api.TagFilter",
       {{"environment_id", 1},
        {"entity_id", 4},
        {"key_filter", 5},
        {"key_filter_type", 6},
        {"value_filter", 7},
        {"value_filter_type", 8}}},
      {"orrindale.api.Rule",
       {{"rule_id", 9},
        {"scan_warning", 2},
        {"status", 3},
        {"tag", 4},
        {"update_time", 5},
        {"definition", 8},
        {"hashed_rule_status", 12},
        {"hashed_rule_status_message", 14},
        {"rule_type", 15}}},
      {"orrindale.api.ScanReport",
       {{"report_id", 1},
        {"rule", 2},
        {"filter", 3},
        {"author", 4},
        {"create_time", 5},
        {"total_tested", 6},
        {"total_canary_tested", 13},
        {"matched", 7},
        {"missed", 8},
        {"canary_matched", 9},
        {"report_sections", 10},
        {"complete_pieces_count", 11},
        {"total_pieces_count", 12}}},
      {"orrindale.api.ThreatReportFilters",
       {{"name", 1},
        {"start_time", 2},
        {"end_time", 3},
        {"threat_intel_environment_ids", 8},
        {"sources", 11},
        {"report_uri", 6},
        {"only_with_iocs", 7},
        {"statuses", 9},
        {"has_object_matches", 10}}},
      {"orrindale.api.ThreatReportSummaryMetadata",
       {{"filters", 1},
        {"report_environment_ids", 7},
        {"object_environment_ids", 8},
        {"user", 3},
        {"file_type", 4},
        {"requested_time", 5},
        {"status_environment_id", 6}}},
      {"orrindale.api.ThreatReport",
       {{"bundle_id", 1},
        {"name", 2},
        {"upload_time", 3},
        {"environment_id", 9},
        {"report_url", 11},
        {"description", 12},
        {"sources", 13},
        {"indicators", 15},
        {"last_object_match_scan_time", 16}}},
      {"orrindale.api.SavedSetting",
       {{"id", 1},
        {"setting_type", 2},
        {"entity_type", 3},
        {"details", 5},
        {"create_time", 6},
        {"last_updated", 7},
        {"creator_id", 8}}},
      {"orrindale.api.Trigger",
       {{"id", 1},
        {"organization_id", 8},
        {"name", 3},
        {"conditions", 4},
        {"action", 5}}},
      {"orrindale.api.Trigger.Condition",
       {{"state", 1},
        {"target_environment_ids", 2},
        {"rule_environment_id", 3},
        {"av_match", 4},
        {"dun_vex_match", 5},
        {"object_opinion_match", 6},
        {"threat_report_match", 7},
        {"audit_event_match", 9}}},
      {"orrindale.api.Trigger.Action",
       {{"type", 2}, {"uri", 1}, {"version", 3}}},
      {"orrindale.api.TriggerNotification",
       {{"timestamp", 1},
        {"match_type", 2},
        {"trigger_name", 3},
        {"environment_id", 4},
        {"sha256", 5},
        {"sightings", 14},
        {"rule_ids", 9},
        {"scan_detail_entries", 10},
        {"malware_index", 11},
        {"threat_report_ids", 15},
        {"opinion", 13}}},
      {"orrindale.api.TriggerNotification.Sighting",
       {{"seen_time", 1},
        {"asset_name", 2},
        {"asset_id", 6},
        {"file_name", 3},
        {"file_path", 4},
        {"parent_sha256", 5}}},
      {"orrindale.api.KvxObject",
       {{"filename", 2},
        {"filepath", 3},
        {"seen_at", 4},
        {"prevalence", 5},
        {"dunvex_result", 6},
        {"magic_number", 9},
        {"type", 7},
        {"object", 8},
        {"is_well_known", 10}}},
      {"orrindale.api.KvxAsset",
       {{"kvx_objects", 3}, {"environment", 6}, {"asset", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<std::string, int>> got;
    // The argument of field() is a declaration index, not a field number. For Object, field(0) is
    // id, whose number is 15.
    for (int i = 0; i < d->field_count(); ++i)
      got.emplace_back(d->field(i)->name(), d->field(i)->number());
    EXPECT_EQ(got, c.fields);
  }

  // BENIGN stands fourth although its number is 5.
  std::vector<std::pair<std::string, int>> verdicts;
  // value() also takes a declaration index, so value(3) is BENIGN with number 5. Code that needs a
  // value by its number must use FindValueByNumber instead.
  const pb::EnumDescriptor* e = OpinionVerdict_descriptor();
  for (int i = 0; i < e->value_count(); ++i)
    verdicts.emplace_back(e->value(i)->name(), e->value(i)->number());
  EXPECT_EQ(verdicts,
            (std::vector<std::pair<std::string, int>>{{"UNSPECIFIED", 0},
                                                      {"NO_OPINION", 1},
                                                      {"TRUSTED", 2},
                                                      {"BENIGN", 5},
                                                      {"GRAYWARE", 3},
                                                      {"MALICIOUS", 4}}));
}

// Reserved numbers as the schema groups them: one number per range, and no
// reservation where a gap is merely unused.
TEST(ContentSchemaTest, ReservedNumbers) {
  // Expected numbers are listed in the order of the reserved statements, since the comparison
  // below is between vectors and not sets.
  struct Case {
    std::string message;
    std::vector<int> reserved;
  };
  // The empty lists are assertions too. SavedSetting skips 4, Trigger.Condition skips 8 and
  // SimilarObject skips 2 to 4, yet none of them reserves those numbers, so the schema compiler
  // would not object to their reuse.
  const std::vector<Case> cases = {
      {"orrindale.api.Object", {12, 14, 16}},
      {"orrindale.api.Rule", {13}},
      {"orrindale.api.ThreatReportFilters", {4}},
      {"orrindale.api.ThreatReportSummaryMetadata", {2}},
      {"orrindale.api.ThreatReport", {10, 14}},
      {"orrindale.api.Trigger", {2}},
      {"orrindale.api.TriggerNotification", {6, 7, 8, 12}},
      {"orrindale.api.KvxObject", {1}},
      {"orrindale.api.KvxAsset", {1, 2, 4, 5}},
      {"orrindale.api.SavedSetting", {}},
      {"orrindale.api.Trigger.Condition", {}},
      {"orrindale.api.SimilarObject", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(c.message);
    // Stops the test before a null descriptor is dereferenced below.
    ASSERT_NE(d, nullptr);
    std::vector<int> got;
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      const pb::Descriptor::ReservedRange* r = d->reserved_range(i);
      // The end of a message's reserved range is exclusive, so a single number n is stored as
      // start n and end n + 1. Writing "6, 7, 8" gives three such ranges; "6 to 8" would give one
      // range from 6 to 9 and fail here although it reserves the same numbers.
      EXPECT_EQ(r->end, r->start + 1);
      got.push_back(r->start);
    }
    EXPECT_EQ(got, c.reserved);
    // Reservations are by number only, so the name of a removed field could be declared again.
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
}

TEST(ContentSchemaTest, DeprecatedFieldsAndJsonNames) {
  // Full names are used because short ones repeat: "key" and "name" alone would not say which
  // message is meant. The set is compared as a whole at the end, so both a lost and a newly added
  // deprecation fail.
  const std::set<std::string> deprecated = {
      "orrindale.api.RelatedObject.object_id", "orrindale.api.Tag.key",
      "orrindale.api.TagFilter.key_filter",
      "orrindale.api.TagFilter.key_filter_type",
      "orrindale.api.Trigger.Condition.av_match"};
  // The one field whose JSON name is set explicitly in the schema; the rest must follow
  // DefaultJsonName.
  const std::string json_override =
      "orrindale.api.IndicatorSettings.additional_indicators";
  std::set<std::string> seen_deprecated;
  for (const std::string& path : ContentFiles()) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    // The walk has to reach nested messages, since one of the expected deprecated fields belongs
    // to Trigger.Condition.
    for (const pb::Descriptor* d : AllMessages(file)) {
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        SCOPED_TRACE(f->full_name());
        // Collected rather than checked on the spot, because a field that lost its flag would
        // otherwise go unnoticed.
        if (f->options().deprecated()) seen_deprecated.insert(f->full_name());
        if (f->full_name() == json_override) {
          EXPECT_EQ(f->json_name(), "additionalIndicatorsMap");
        } else {
          // The expected name is recomputed from the field name, so a json_name option added to
          // another field shows up here unless it repeats the default.
          EXPECT_EQ(f->json_name(), DefaultJsonName(f->name()));
        }
        // No field uses the proto3 optional keyword. A plain scalar therefore cannot tell an
        // explicit default from an unset value: is_well_known set to false encodes to nothing, as
        // EncodedBytes shows. Scalars in a oneof are the exception.
        EXPECT_FALSE(f->has_optional_keyword());
      }
    }
  }
  EXPECT_EQ(seen_deprecated, deprecated);

  // These names are written out as literals so that a mistake in DefaultJsonName cannot hide a
  // matching mistake in the expectations above.
  EXPECT_EQ(Object::descriptor()->FindFieldByName("sha3_256")->json_name(),
            "sha3256");
  EXPECT_EQ(Object::descriptor()
                ->FindFieldByName("global_first_seen_time")
                ->json_name(),
            "globalFirstSeenTime");
  EXPECT_EQ(GetDetonationRawReportResponse::descriptor()
                ->FindFieldByName("json_uri")
                ->json_name(),
            "jsonUri");
}

// Covers the overridden JSON name in both directions: what the printer writes, and which spellings
// the parser takes.
TEST(ContentSchemaTest, IndicatorSettingsJson) {
  IndicatorSettings settings;
  settings.mutable_silenced_indicators()->add_hashes("h1");
  (*settings.mutable_additional_indicators())["team"].add_hostnames(
      "a.example");
  std::string json;
  // With default options the printer adds no whitespace and leaves out empty fields, which makes
  // an exact string comparison possible. The map holds a single key because the order of several
  // would not be fixed.
  ASSERT_TRUE(pb::util::MessageToJsonString(settings, &json).ok());
  EXPECT_EQ(
      json,
      R"({"silencedIndicators":{"hashes":["h1"]},)"
      R"("additionalIndicatorsMap":{"team":{"hostnames":["a.example"]}}})");

  struct Case {
    std::string name;
    std::string input;
    bool ok;
  };
  // The parser takes a field's JSON name and its original schema name. Once json_name is
  // overridden, the usual camel case form is neither of these, and an unknown key is an error
  // under the default parse options.
  const std::vector<Case> cases = {
      {"json name", R"({"additionalIndicatorsMap":{"k":{"hashes":["x"]}}})",
       true},
      {"field name", R"({"additional_indicators":{"k":{"hashes":["x"]}}})",
       true},
      {"default camel case is not the name",
       R"({"additionalIndicators":{"k":{}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndicatorSettings parsed;
    EXPECT_EQ(pb::util::JsonStringToMessage(c.input, &parsed).ok(), c.ok);
    if (c.ok) {
      // Fatal, since at() below needs the key to be present.
      ASSERT_EQ(parsed.additional_indicators().count("k"), 1u);
      EXPECT_EQ(parsed.additional_indicators().at("k").hashes(0), "x");
    }
  }
}

// A field starts with a tag, number * 8 + wire type, where type 0 is a varint and type 2 is
// length-delimited. Setting is_well_known, field 10, gives 10 * 8 + 0 = 80 = 0x50 followed by 01.
// The expected strings are the hex of the full encoding, so an empty string means that nothing was
// written.
TEST(ContentSchemaTest, EncodedBytes) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    KvxObject m;
    m.set_is_well_known(true);
    cases.push_back({"is_well_known true", Hex(m.SerializeAsString()), "5001"});
    m.set_is_well_known(false);
    // False is the default of a plain bool, so the field is dropped altogether and not written as
    // 5000.
    cases.push_back({"is_well_known false", Hex(m.SerializeAsString()), ""});
  }
  cases.push_back({"empty KvxAsset", Hex(KvxAsset().SerializeAsString()), ""});
  {
    TimelineRow m;
    // Zero is still written here because the field is a oneof member, and being set is itself
    // information. Field 3 as a varint has the tag 0x18, then 00 for the value.
    m.set_collapsed_asset_count(0);
    cases.push_back(
        {"collapsed count zero", Hex(m.SerializeAsString()), "1800"});
  }
  {
    Trigger::Condition m;
    // Calling the mutable accessor is enough to make a submessage present. DunvexMatch has no
    // fields, so its presence is all it can convey: tag 0x2a for field 5 with type 2, then length
    // 0.
    m.mutable_dun_vex_match();
    cases.push_back({"empty DunvexMatch", Hex(m.SerializeAsString()), "2a00"});
  }
  {
    IndicatorBundleChunk m;
    m.mutable_metadata();
    cases.push_back(
        {"empty chunk metadata", Hex(m.SerializeAsString()), "0a00"});
    // Selecting payload drops the metadata set just above, as both belong to the same oneof. That
    // is why the result is 1200 alone and not 0a001200.
    m.mutable_payload();
    cases.push_back(
        {"empty chunk payload", Hex(m.SerializeAsString()), "1200"});
  }
  // With no member chosen there is nothing to write, unlike the chosen but empty members above,
  // which take two bytes each.
  cases.push_back({"chunk without body",
                   Hex(IndicatorBundleChunk().SerializeAsString()), ""});
  {
    Opinion m;
    m.set_verdict(BENIGN);
    cases.push_back({"BENIGN", Hex(m.SerializeAsString()), "0805"});
  }
  {
    TagFilter m;
    // EXACT_MATCH is number 0, the enum's default, so setting it cannot be told from leaving it
    // unset on the wire.
    m.set_value_filter_type(TagFilter::EXACT_MATCH);
    cases.push_back({"zero FilteringType", Hex(m.SerializeAsString()), ""});
  }
  {
    Trigger::Action m;
    m.set_type(Trigger::Action::GENERIC_WEBHOOK);
    // Fields are written in number order, whatever the order of the setters or declarations. uri
    // is field 1, giving 0a 01 75, and type is field 2, giving 10 01.
    m.set_uri("u");
    cases.push_back(
        {"action by number", Hex(m.SerializeAsString()), "0a01751001"});
  }
  {
    Object m;
    // id is set first and declared first, yet it comes last in the bytes: 15 * 8 + 0 = 120 = 0x78,
    // after sha256 as field 1. Fifteen is the highest number whose tag fits in one byte.
    m.set_id(1);
    m.set_sha256("a");
    cases.push_back(
        {"object id is field 15", Hex(m.SerializeAsString()), "0a01617801"});
  }
  {
    ObjectRelationships m;
    // The outer 0a 02 is parents, field 1, with a length of two bytes. The inner 10 04 is
    // relation, field 2, with the value 4.
    m.add_parents()->set_relation(DETONTATION_IN_MEM);
    cases.push_back({"related object", Hex(m.SerializeAsString()), "0a021004"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ContentSchemaTest, OneofPresence) {
  TimelineRow row;
  // Here 18 is field 3 as a varint and 00 its value. Parsing must record the member as chosen even
  // though its value equals the default.
  ASSERT_TRUE(row.ParseFromString(Unhex("1800")));
  EXPECT_EQ(row.asset_case(), TimelineRow::kCollapsedAssetCount);
  EXPECT_EQ(row.collapsed_asset_count(), 0);
  EXPECT_EQ(TextForm(row), "collapsed_asset_count:0");

  // The member that arrives last wins.
  ASSERT_TRUE(row.ParseFromString(Unhex("12001803")));
  EXPECT_EQ(row.asset_case(), TimelineRow::kCollapsedAssetCount);
  EXPECT_EQ(row.collapsed_asset_count(), 3);
  EXPECT_FALSE(row.has_asset_info());
  // The same two members in reverse order, so the count is now the one dropped and its getter
  // falls back to 0.
  ASSERT_TRUE(row.ParseFromString(Unhex("18031200")));
  EXPECT_EQ(row.asset_case(), TimelineRow::kAssetInfo);
  EXPECT_EQ(row.collapsed_asset_count(), 0);
  EXPECT_EQ(TextForm(row), "asset_info:{}");

  row.Clear();
  EXPECT_EQ(row.asset_case(), TimelineRow::ASSET_NOT_SET);
  EXPECT_FALSE(row.has_asset_info());
  // Reading a member that is not chosen returns a default instance and does not select it. Callers
  // must look at asset_case() to tell an absent asset from an empty one.
  EXPECT_EQ(row.asset_info().label(), "");

  IndicatorBundleChunk chunk;
  chunk.mutable_metadata()->set_format(JSON);
  chunk.mutable_payload()->set_content("x");
  // Choosing payload discarded the JSON format stored in metadata. The getter on the next line
  // then reads the default instance, which gives the enum's zero value and not JSON.
  EXPECT_FALSE(chunk.has_metadata());
  EXPECT_EQ(chunk.metadata().format(), BUNDLE_FORMAT_UNSPECIFIED);
  IndicatorBundleChunk decoded;
  // A zero-length payload still selects the oneof member on decode, the counterpart of the
  // encoding checked in EncodedBytes.
  ASSERT_TRUE(decoded.ParseFromString(Unhex("1200")));
  EXPECT_EQ(decoded.body_case(), IndicatorBundleChunk::kPayload);
  EXPECT_EQ(decoded.payload().content(), "");

  // Condition matches are plain fields: setting one leaves the others.
  Trigger::Condition condition;
  // Both submessages are left empty, so after the round trip only their presence can show that
  // they were kept.
  condition.mutable_object_opinion_match();
  condition.mutable_threat_report_match();
  Trigger::Condition back;
  ASSERT_TRUE(back.ParseFromString(condition.SerializeAsString()));
  EXPECT_TRUE(back.has_object_opinion_match());
  EXPECT_TRUE(back.has_threat_report_match());
  EXPECT_FALSE(back.has_dun_vex_match());
}

// Numbers without a field keep their data as unknown fields, which encode
// again unchanged and print last.
TEST(ContentSchemaTest, UnknownFieldsSurvive) {
  struct Case {
    std::string name;
    // Not owned: it points at one of the local messages below, which are declared before the cases
    // and so outlive them. A base pointer lets one loop handle different message types.
    pb::Message* message;
    std::string hex;
    std::string text;
  };
  Object object;
  Rule rule;
  Trigger trigger;
  Trigger::Condition condition;
  TriggerNotification notification;
  SavedSetting setting;
  KvxAsset asset;
  // In the first case 0a0161 is sha256 "a"; 60 07 is 12 * 8 = 96 with the value 7; 72 01 78 is
  // field 14 holding "x". For field 16 the tag is 128, which needs two varint bytes, 80 01, and
  // the value 255 is ff 01.
  const std::vector<Case> cases = {
      {"Object 12, 14, 16", &object, "0a016160077201788001ff01",
       R"(sha256:"a" 12:7 14:"x" 16:255)"},
      {"Rule 13", &rule, "6801", "13:1"},
      {"Trigger 2", &trigger, "1005", "2:5"},
      {"Condition 8", &condition, "4001", "8:1"},
      {"TriggerNotification 6 and 12", &notification, "30016002", "6:1 12:2"},
      {"SavedSetting 4", &setting, "0801200a", "id:1 4:10"},
      {"KvxAsset 1", &asset, "0801", "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Unhex(c.hex)));
    // The bytes match exactly because each input puts its known fields first. Unknown fields are
    // written after the known ones, so an input that mixed them would come back reordered.
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex);
    EXPECT_EQ(TextForm(*c.message), c.text);
    // Clear must drop the unknown fields as well; otherwise the text would still show them.
    c.message->Clear();
    EXPECT_EQ(TextForm(*c.message), "");
  }
}

// Text output follows the schema's declarations, not the field numbers used on the wire, so the
// setters below are called in a different order from the expected text in several cases.
TEST(ContentSchemaTest, TextFormFollowsDeclarationOrder) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Object m;
    m.set_sha256("ab");
    m.set_id(7);
    m.set_size(3);
    cases.push_back(
        {"object id first", TextForm(m), R"(id:7 sha256:"ab" size:3)"});
  }
  {
    Tag m;
    m.set_value("v");
    m.set_key("k");
    m.set_name("n");
    m.mutable_environment_id()->set_id("env");
    cases.push_back(
        {"tag name first", TextForm(m),
         R"(name:"n" key:"k" value:"v" environment_id:{id:"env"})"});
  }
  {
    Trigger::Action m;
    m.set_uri("https://h.example/x");
    m.set_type(Trigger::Action::API);
    m.set_version(Trigger::Action::V202112);
    cases.push_back({"action type before uri", TextForm(m),
                     R"(type:API uri:"https://h.example/x" version:V202112)"});
  }
  {
    KvxObject m;
    m.set_is_well_known(true);
    m.set_type(KVX_TYPE_VARIANT);
    m.set_magic_number(static_cast<MagicNumber>(1));
    m.set_filename("f");
    // Magic number 1 is looked up by number so that the expectation doesn't repeat a name owned by
    // another schema file. The lookup is not checked for null, so that enum must keep a value
    // numbered 1.
    const std::string magic =
        MagicNumber_descriptor()->FindValueByNumber(1)->name();
    cases.push_back({"kvx magic before type", TextForm(m),
                     "filename:\"f\" magic_number:" + magic +
                         " type:KVX_TYPE_VARIANT is_well_known:true"});
  }
  {
    Opinion m;
    // Proto3 enums are open: a number without a name is stored as it is, and the text form prints
    // the number itself.
    m.set_verdict(static_cast<OpinionVerdict>(9));
    cases.push_back({"unnamed verdict", TextForm(m), "verdict:9"});
  }
  {
    Rule m;
    m.set_status(STATUS_ANCESTOR);
    m.add_tag("a");
    m.add_tag("b");
    cases.push_back({"rule status and tags", TextForm(m),
                     R"(status:STATUS_ANCESTOR tag:"a" tag:"b")"});
  }
  {
    // The keys go in as r2 then r1, and a map field has no fixed iteration order, so the expected
    // order can only come from sorting. Merely indexing "r2" creates its entry, which prints with
    // an empty value.
    ThreatReportStatusesMap m;
    (*m.mutable_status_map())["r2"];
    (*m.mutable_status_map())["r1"].add_statuses()->set_status(OPEN);
    cases.push_back(
        {"map sorted by key", TextForm(m),
         R"(status_map:{key:"r1" value:{statuses:{status:OPEN}}} status_map:{key:"r2" value:{}})"});
  }
  {
    RelationshipMetadata m;
    Tag tag;
    tag.set_value("v");
    // PackFrom stores the serialized tag along with a type URL made of type.googleapis.com/ and
    // the message's full name. Since Tag is a known type, the text form can expand the content
    // instead of showing raw bytes.
    m.mutable_additional_metadata()->PackFrom(tag);
    cases.push_back(
        {"registered any", TextForm(m),
         R"(additional_metadata:{[type.googleapis.com/orrindale.api.Tag]:{value:"v"}})"});
    // Overwrites the packed Any in place. No type of this name is registered, so the content
    // cannot be decoded, and the text form falls back to the two plain fields with the bytes
    // escaped.
    m.mutable_additional_metadata()->set_type_url(
        "type.googleapis.com/nowhere.Unknown");
    m.mutable_additional_metadata()->set_value("\x01");
    cases.push_back(
        {"unregistered any", TextForm(m),
         R"(additional_metadata:{type_url:"type.googleapis.com/nowhere.Unknown" value:"\x01"})"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // The cast gives the null a message type, which selects the form of TextForm that takes a
  // pointer; a null message prints as <nil>, while an empty one prints as nothing.
  EXPECT_EQ(TextForm(static_cast<const pb::Message*>(nullptr)), "<nil>");
}

TEST(ContentSchemaTest, EnumerationNames) {
  struct Case {
    const pb::EnumDescriptor* type;
    int number;
    std::string want;
  };
  // Numbers without a name come back in decimal, negatives included. The pairs 33 and 34 for
  // RelationshipType and 43 and 44 for ThreatReportSource sit on either side of the last named
  // value, so adding a value at the end must be matched here and in the counts below.
  const std::vector<Case> cases = {
      {RuleStatus_descriptor(), 2, "STATUS_ACTIVE"},
      {RuleStatus_descriptor(), 7, "7"},
      {RuleStatus_descriptor(), 9, "9"},
      {RuleStatus_descriptor(), -1, "-1"},
      {ObjectRelation_descriptor(), 4, "DETONTATION_IN_MEM"},
      {ExistanceState_descriptor(), 1, "EXISTS"},
      {RelationshipType_descriptor(), 33, "IS_VULNERABILITY_MENTIONED_BY"},
      {RelationshipType_descriptor(), 34, "34"},
      {ThreatReportSource_descriptor(), 1, "ORRINDALE"},
      {ThreatReportSource_descriptor(), 43, "SYMANTEC"},
      {ThreatReportSource_descriptor(), 44, "44"},
      {OpinionVerdict_descriptor(), 5, "BENIGN"},
      {TagFilter::FilteringType_descriptor(), 0, "EXACT_MATCH"},
      {HashedRuleStatus_descriptor(), 0, "NOT_CANARIED"},
      {Trigger::Action::Version_descriptor(), 1, "V202112"},
      {TriggerNotification::MatchType_descriptor(), 4, "DUN_VEX_MATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name() + " " + std::to_string(c.number));
    EXPECT_EQ(EnumText(c.type, c.number), c.want);
  }
  // The typed form finds the descriptor from the enum's C++ type, so the caller passes only the
  // value. It must agree with the descriptor form, also for a number without a name.
  EXPECT_EQ(EnumText(STATUS_ACTIVE), "STATUS_ACTIVE");
  EXPECT_EQ(EnumText(static_cast<ObjectRelation>(12)), "12");
  EXPECT_EQ(ThreatReportSource_descriptor()->value_count(), 44);
  EXPECT_EQ(RelationshipType_descriptor()->value_count(), 34);

  // Values take their enumeration's enclosing scope: the package-level
  // names and the message-level names of the same spelling do not clash.
  EXPECT_EQ(Pool()->FindEnumValueByName("orrindale.api.UNSPECIFIED")->type(),
            OpinionVerdict_descriptor());
  // Enum values are siblings of their enum and not its children, so the full name contains
  // ThreatReportSummary but not Status. For the same reason, two enums in one scope cannot both
  // declare UNSPECIFIED.
  EXPECT_EQ(
      Pool()
          ->FindEnumValueByName("orrindale.api.ThreatReportSummary.UNSPECIFIED")
          ->type(),
      ThreatReportSummary::Status_descriptor());
  EXPECT_EQ(Pool()->FindEnumValueByName("orrindale.api.HTML")->type(),
            ThreatReportFileFormat_descriptor());
  EXPECT_EQ(
      Pool()
          ->FindEnumValueByName(
              "orrindale.api.ThreatReportSummaryMetadata.HTML")
          ->type(),
      ThreatReportSummaryMetadata::ThreatReportSummaryFileType_descriptor());
}

TEST(OpinionVerdictTest, IsSafe) {
  struct Case {
    int number;
    bool want;
  };
  // Only TRUSTED, 2, and BENIGN, 5, give true. GRAYWARE and MALICIOUS lie between them as 3 and 4,
  // so a range comparison would be wrong. Numbers with no name, such as 6 and -1, must give false.
  const std::vector<Case> cases = {{0, false}, {1, false}, {2, true},
                                   {3, false}, {4, false}, {5, true},
                                   {6, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(IsSafe(static_cast<OpinionVerdict>(c.number)), c.want);
  }

  Opinion decoded;
  ASSERT_TRUE(decoded.ParseFromString(Unhex("0805")));
  EXPECT_EQ(decoded.verdict(), BENIGN);
  EXPECT_TRUE(IsSafe(decoded.verdict()));
  // Empty input is a valid encoding in which every field is unset. Parsing it replaces the earlier
  // BENIGN with the zero value, so a missing verdict counts as false and does not keep the
  // previous answer.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.verdict(), UNSPECIFIED);
  EXPECT_FALSE(IsSafe(decoded.verdict()));
}

}  // namespace
}  // namespace orrindale::api
