// Wire encodings of the frontend's content and analysis messages as the
// commands build them, and the presence rules that decide what is written.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/enum_text.h"
#include "plinthwork/frontend/api/detonation.pb.h"
#include "plinthwork/frontend/api/kvx.pb.h"
#include "plinthwork/frontend/api/labs.pb.h"
#include "plinthwork/frontend/api/objects.pb.h"
#include "plinthwork/frontend/api/query.pb.h"
#include "plinthwork/frontend/api/relation.pb.h"
#include "plinthwork/frontend/api/rules.pb.h"
#include "plinthwork/frontend/api/scan.pb.h"
#include "plinthwork/frontend/api/tags.pb.h"
#include "plinthwork/frontend/api/threat_reports.pb.h"
#include "plinthwork/frontend/api/ugc.pb.h"
#include "plinthwork/importer/api/importer.pb.h"

namespace orrindale::plinthwork::frontend::api {
namespace {

// Builds the expected wire bytes one at a time, so that 0x00 stays in the string; a plain C
// literal would end at it. The list holds ints because values above 0x7F, such as 0xF4, do not fit
// a signed char without the cast.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The commands fill the deprecated string environment fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The filter of the query commands: the one environment, no query text.
QueryFilter CommandFilter() {
  QueryFilter filter;
  // The field is repeated, so the id is added rather than set. It is written as field 2: 12 02 65
  // 31. The page limit stays at zero and takes no bytes until a caller sets it.
  filter.add_environment_id("e1");
  return filter;
}

// Fills requests, then compares their bytes with a table. The setters run in any order, since the
// expected bytes follow field numbers: the new rule's environment is set first but comes last, as
// field 4.
TEST(ContentEncodingTest, CommandRequests) {
  QueryObjectsRequest query_files;
  *query_files.mutable_filter() = CommandFilter();
  query_files.set_order_by(QueryObjectsRequest::RAW_SIZE);
  query_files.set_order_direction(DEC);
  // The three enumerations follow the nested filter as varints in fields 2, 3 and 11; 0x58 is 11 *
  // 8 with wire type 0.
  query_files.set_query_source(orrindale::api::INTERNAL);

  QueryFilter page500 = CommandFilter();
  // 500 needs two varint bytes, low seven bits first: 0xF4 gives 116 and 0x03 gives 3 * 128 = 384.
  // In the same way 1000 becomes E8 07, which is 104 + 896.
  page500.set_page_limit(500);
  QueryFilter page1000 = CommandFilter();
  page1000.set_page_limit(1000);

  EnvironmentObjectId download;
  download.set_sha256("ab");

  GetDetonationRequest get_detonation;
  // The hash is field 6 of this id (tag 0x32) but field 1 of EnvironmentObjectId above, so the two
  // id types are not interchangeable on the wire.
  get_detonation.mutable_object_id()->set_sha256("ab");

  CreateRuleRequest new_rule;
  new_rule.set_environment_id("e1");
  new_rule.set_rule_definition("r");
  new_rule.set_status(orrindale::api::STATUS_ACTIVE);
  // A message copy is deep, so setting the version on the copy leaves `new_rule` as it was for its
  // own case.
  CreateRuleRequest replacing = new_rule;
  replacing.set_replace_version(7);

  DeleteRuleRequest delete_rule;
  delete_rule.set_rule_name("r");
  delete_rule.set_environment_id("e1");
  DeleteRuleRequest delete_version = delete_rule;
  // Version 2 adds 18 02. The request above leaves the version at 0, which is not written, so a
  // reader cannot tell 0 from unset.
  delete_version.set_delete_version(2);
  DeleteRuleRequest unnamed;
  unnamed.set_environment_id("e1");

  DeleteTagRequest delete_tag;
  delete_tag.set_name("t1");
  CreateTagRequest no_tag;

  struct Case {
    std::string name;
    // A reference, since Message is abstract and cannot be held by value. The requests above must
    // outlive the table.
    const google::protobuf::Message& message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"query files", query_files,
       Bytes({0x0A, 0x04, 0x12, 0x02, 0x65, 0x31, 0x10, 0x01, 0x18, 0x01, 0x58,
              0x03})},
      {"filter page 500", page500,
       Bytes({0x12, 0x02, 0x65, 0x31, 0x20, 0xF4, 0x03})},
      {"filter page 1000", page1000,
       Bytes({0x12, 0x02, 0x65, 0x31, 0x20, 0xE8, 0x07})},
      {"download", download, Bytes({0x0A, 0x02, 0x61, 0x62})},
      {"get detonation: field 2", get_detonation,
       Bytes({0x12, 0x04, 0x32, 0x02, 0x61, 0x62})},
      {"new rule: fields 1, 3, 4", new_rule,
       Bytes({0x0A, 0x01, 0x72, 0x18, 0x02, 0x22, 0x02, 0x65, 0x31})},
      {"replacing rule: field 2 too", replacing,
       Bytes(
           {0x0A, 0x01, 0x72, 0x10, 0x07, 0x18, 0x02, 0x22, 0x02, 0x65, 0x31})},
      {"delete rule, version 0", delete_rule,
       Bytes({0x0A, 0x01, 0x72, 0x12, 0x02, 0x65, 0x31})},
      {"delete rule, version 2", delete_version,
       Bytes({0x0A, 0x01, 0x72, 0x12, 0x02, 0x65, 0x31, 0x18, 0x02})},
      {"delete rule, no name", unnamed, Bytes({0x12, 0x02, 0x65, 0x31})},
      {"delete tag: field 2 alone", delete_tag,
       Bytes({0x12, 0x02, 0x74, 0x31})},
      {"create tag without a tag", no_tag, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // A failed ASSERT leaves the whole test, so the later cases are then not run; a failed EXPECT
    // lets the loop go on.
    ASSERT_TRUE(c.message.SerializeToString(&got));
    EXPECT_EQ(got, c.want);
    // And back: the bytes decode to the same message.
    std::unique_ptr<google::protobuf::Message> back(c.message.New());
    // `New()` gave an empty message of the same concrete type, so the base class reference is
    // enough to decode any of the cases. The comparison is on bytes written again, not on single
    // fields.
    ASSERT_TRUE(back->ParseFromString(got));
    EXPECT_EQ(back->SerializeAsString(), c.want);
  }
}

// Oneof members are written whenever set, zero values included; plain
// fields are written only when not zero.
TEST(ContentEncodingTest, PresenceOfOneofMembers) {
  // A set but empty file still takes the tag 0x1A and a length of 0, so a reader can tell an empty
  // file from none. Setting the URL then clears the file, because both are in one oneof; just
  // field 8 (0x42) is left.
  UploadThreatReportRequest upload;
  EXPECT_EQ(upload.SerializeAsString(), "");
  upload.set_report_file("");
  EXPECT_EQ(upload.SerializeAsString(), Bytes({0x1A, 0x00}));
  upload.set_report_url("u");
  EXPECT_FALSE(upload.has_report_file());
  EXPECT_EQ(upload.SerializeAsString(), Bytes({0x42, 0x01, 0x75}));

  SetGeneratedContentRequest content;
  // Reading the verdict returns the default and does not mark it as set, so the message still
  // encodes to nothing.
  EXPECT_EQ(content.verdict(), orrindale::api::UNSPECIFIED);
  EXPECT_EQ(content.SerializeAsString(), "");
  content.set_verdict(orrindale::api::UNSPECIFIED);
  EXPECT_EQ(content.SerializeAsString(), Bytes({0x18, 0x00}));
  SetOpinionRequest opinion;
  // The same enumeration value as above, but in a plain field: the zero is dropped, and the reader
  // gets UNSPECIFIED as its default.
  opinion.set_verdict(orrindale::api::UNSPECIFIED);
  EXPECT_EQ(opinion.SerializeAsString(), "");

  QueryObjectsRequest objects;
  objects.set_query("q");
  // Asking for the mutable submessage is enough to select it in the oneof. This clears the query
  // text and writes an empty field 6 (32 00). Setting the text again switches back to field 4.
  objects.mutable_advanced_query();
  EXPECT_FALSE(objects.has_query());
  EXPECT_EQ(objects.SerializeAsString(), Bytes({0x32, 0x00}));
  objects.set_query("q");
  EXPECT_FALSE(objects.has_advanced_query());
  EXPECT_EQ(objects.SerializeAsString(), Bytes({0x22, 0x01, 0x71}));
}

// With no field set, a message has no bytes at all, and an empty input is a valid encoding of it.
// The table holds pointers to the shared default instances, which it does not own.
TEST(ContentEncodingTest, EmptyMessagesEncodeToNothing) {
  const std::vector<const google::protobuf::Message*> messages = {
      &YaraScanResponse::default_instance(),
      &ListThreatReportSummariesRequest::default_instance(),
      &SetGeneratedContentResponse::default_instance(),
      &importer::api::SubscribeResponse::default_instance(),
      &importer::api::UnsubscribeResponse::default_instance(),
      &importer::api::ListSubscriptionsRequest::default_instance(),
      &importer::api::ListSubscriptionsResponse::default_instance(),
  };
  for (const auto* m : messages) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    EXPECT_EQ(m->SerializeAsString(), "");
    std::unique_ptr<google::protobuf::Message> back(m->New());
    EXPECT_TRUE(back->ParseFromString(""));
  }
}

TEST(ContentEncodingTest, FieldNumbersDifferFromDeclarationOrder) {
  // The same statuses under field 2 in one reply and 4 in the other.
  GetKvxTraceResponse trace;
  (*trace.mutable_statuses())["k"] = orrindale::api::KVX_STATUS_SUCCESS;
  GetKvxTraceWithSummaryResponse with_summary;
  (*with_summary.mutable_statuses())["k"] = orrindale::api::KVX_STATUS_SUCCESS;
  // A map is a repeated entry message: length 5, then the key as field 1 and the status as field
  // 2. One key keeps the expected bytes fixed, since protobuf promises no order between map
  // entries.
  EXPECT_EQ(trace.SerializeAsString(),
            Bytes({0x12, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x01}));
  EXPECT_EQ(with_summary.SerializeAsString(),
            Bytes({0x22, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x01}));

  // A deprecated field is an ordinary field: both environments are written,
  // env_id as field 18 although it is declared before field 17.
  ThreatReport report;
  report.set_environment_id("e");
  // Field 18 needs a two-byte tag: 18 * 8 + 2 = 146, written as 92 01.
  report.mutable_env_id()->set_id("e");
  EXPECT_EQ(report.SerializeAsString(),
            Bytes({0x4A, 0x01, 0x65, 0x92, 0x01, 0x03, 0x0A, 0x01, 0x65}));

  ObjectMatchesRequest matches;
  // The largest 32-bit value takes five varint bytes: four carry 7 bits each and 0x0F carries the
  // last 4.
  matches.set_page_size(4294967295u);
  EXPECT_EQ(matches.SerializeAsString(),
            Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));

  // A map of messages: one entry with the key as field 1, the value as 2.
  BatchQuerySimilarObjectsResponse similar;
  (*similar.mutable_similar_objects())["h"];
  // Indexing the map inserted an empty value. The entry still writes it as 12 00, so the key is
  // not lost.
  EXPECT_EQ(similar.SerializeAsString(),
            Bytes({0x0A, 0x05, 0x0A, 0x01, 0x68, 0x12, 0x00}));
}

TEST(ContentEncodingTest, ZeroEnumerationsAreNotWritten) {
  ObjectMatches matches;
  // EQUALS is number 0, so setting it changes nothing on the wire. In the other direction, bytes
  // that carry just field 3 leave the relation at EQUALS.
  matches.set_relation(ObjectMatches::EQUALS);
  EXPECT_EQ(matches.SerializeAsString(), "");
  ObjectMatches decoded;
  ASSERT_TRUE(decoded.ParseFromString(Bytes({0x18, 0x02})));
  EXPECT_EQ(decoded.relation(), ObjectMatches::EQUALS);

  GetRelationshipRequest get;
  get.set_direction(GetRelationshipRequest::REVERSE);
  EXPECT_EQ(get.SerializeAsString(), Bytes({0x10, 0x02}));
  // ParseFromString clears the message before it reads, so the REVERSE set above is gone even
  // though the input is empty.
  ASSERT_TRUE(get.ParseFromString(""));
  EXPECT_EQ(get.direction(), GetRelationshipRequest::DIRECTION_UNSPECIFIED);

  RunScanRequest scan;
  // Only the limit is written, as field 4; the fields left at their defaults add no bytes.
  scan.set_unpacker_max_files(1);
  EXPECT_EQ(scan.SerializeAsString(), Bytes({0x20, 0x01}));
}

TEST(ContentEncodingTest, UnknownFieldsSurviveARoundTrip) {
  // Field 3 is not a field of RunScanRequest; it is kept and written back.
  const std::string wire =
      Bytes({0x0A, 0x00, 0x10, 0x05, 0x18, 0x09, 0x20, 0x02, 0x28, 0x01});
  RunScanRequest scan;
  ASSERT_TRUE(scan.ParseFromString(wire));
  EXPECT_TRUE(scan.has_environment_object_id());
  EXPECT_EQ(scan.metadata_scanner(), 5);
  EXPECT_EQ(scan.unpacker_max_files(), 2);
  EXPECT_TRUE(scan.skip_publish_results());
  EXPECT_EQ(scan.GetReflection()->GetUnknownFields(scan).field_count(), 1);
  // The unknown 18 09 moves behind the known fields. Its content survives, but the bytes differ
  // from `wire`, so a test of pass-through must not expect identical bytes.
  EXPECT_EQ(scan.SerializeAsString(), Bytes({0x0A, 0x00, 0x10, 0x05, 0x20, 0x02,
                                             0x28, 0x01, 0x18, 0x09}));
}

TEST(ContentEncodingTest, BatchRelationshipsRequestAndReplyShareTheirWire) {
  BatchCreateRelationshipsRequest req;
  // An empty element still counts: it is written as a tag with length 0, and the reply decodes it
  // as one relationship.
  req.add_relationships();
  req.set_comment("why");
  BatchCreateRelationshipsResponse resp;
  ASSERT_TRUE(resp.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(resp.relationships_size(), 1);
  EXPECT_EQ(resp.comment(), "why");
  // Holds while both messages keep the same numbers and types for these fields; renumbering one of
  // them alone breaks it.
  EXPECT_EQ(resp.SerializeAsString(), req.SerializeAsString());
}

TEST(ContentEncodingTest, EnumerationText) {
  struct Case {
    // A plain int, so that the table can hold 6 and -1, for which the enumeration has no name and
    // the text is the decimal number.
    int number;
    std::string want;
  };
  const std::vector<Case> cases = {
      {5, "NOT_DETONATED"}, {0, "NOT_SPECIFIED"}, {6, "6"}, {-1, "-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(kelto::api::EnumText(
                  static_cast<GetDetonationStateResponse::Status>(c.number)),
              c.want);
  }
  EXPECT_EQ(GetDetonationStateResponse::default_instance().status(),
            GetDetonationStateResponse::NOT_SPECIFIED);
  // The numbering skips 2, so casting 2 to OrderBy gives "2" rather than a name. Closing the gap
  // would change the meaning of numbers already in use.
  EXPECT_EQ(QueryObjectsRequest::ASSET_COUNT, 3);
  EXPECT_EQ(QueryObjectsRequest::ENV_FIRST_SEEN_TIME, 4);
  EXPECT_EQ(kelto::api::EnumText(static_cast<QueryObjectsRequest::OrderBy>(2)),
            "2");
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace orrindale::plinthwork::frontend::api
