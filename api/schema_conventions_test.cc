// The generated schema code behaves as the core schema needs: JSON names,
// encodings of zero-valued oneof members and empty messages, unknown fields
// kept byte for byte, getters of absent messages.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/asset.pb.h"
#include "api/auth.pb.h"
#include "api/edr_alert.pb.h"
#include "api/environment.pb.h"
#include "api/forwarder.pb.h"
#include "api/identifier.pb.h"
#include "api/intake.pb.h"
#include "api/intake_policy.pb.h"
#include "api/legal_documents.pb.h"
#include "api/query.pb.h"
#include "api/status_details.pb.h"
#include "api/text_form.h"
#include "api/token.pb.h"
#include "api/user_settings.pb.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;
namespace pb = google::protobuf;

std::string Json(const pb::Message& m) {
  std::string out;
  // A fatal ASSERT needs a function that returns void, so a failed conversion is only recorded and
  // the caller still gets the string.
  EXPECT_TRUE(pb::util::MessageToJsonString(m, &out).ok());
  return out;
}

TEST(SchemaConventionsTest, JsonNames) {
  struct Case {
    const pb::Descriptor* type;
    std::string field;
    std::string want;
  };
  // The derived name drops each underscore and upper-cases the letter after it: logo_uri gives
  // logoUri. A digit has no upper case, so sha3_256 gives sha3256.
  const Case cases[] = {
      {oa::ObjectId::descriptor(), "sha3_256", "sha3256"},
      {oa::ObjectId::descriptor(), "sha256", "sha256"},
      {oa::ScanReportId::descriptor(), "scan_report_id", "scanReportId"},
      {oa::EntityId::descriptor(), "threat_actor_id", "threatActorId"},
      {oa::ObjectsList::descriptor(), "sha256s", "sha256s"},
      {oa::AdvancedQuery::AdvancedQueryPart::descriptor(), "int64_value",
       "int64Value"},
      {oa::User::descriptor(), "all_legal_documents_signed",
       "allLegalDocumentsSigned"},
      {oa::Environment::descriptor(), "logo_uri", "logoUri"},
      {oa::QueryResourcePageToken::descriptor(), "string_time_tuple",
       "stringTimeTuple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const pb::FieldDescriptor* f = c.type->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->json_name(), c.want);
  }
  oa::ObjectId sha3;
  sha3.set_sha3_256("ab");
  EXPECT_EQ(Json(sha3), R"({"sha3256":"ab"})");
  oa::ObjectId id;
  id.set_id(5);
  // 64-bit integers become JSON strings, since a reader that uses doubles loses exactness above
  // 2^53; the string id of the token below looks the same.
  EXPECT_EQ(Json(id), R"({"id":"5"})");
  oa::UploadToken token;
  token.set_id("tok");
  EXPECT_EQ(Json(token), R"({"id":"tok"})");
}

// Compares serialized bytes with literals. A tag is the field number shifted left by 3 plus the
// wire type: 0x48 is field 9 as a varint, 0x22 is field 4 with a length.
TEST(SchemaConventionsTest, Encodings) {
  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  // The explicit lengths keep the zero bytes, at which construction from a bare character pointer
  // would stop.
  const Case cases[] = {
      {"environment request with only a name",
       [] {
         oa::CreateEnvironmentRequest r;
         // Field 1 (0x0a) holds 3 bytes: the name as field 3 (0x1a), its length 1 and the letter x
         // (0x78).
         r.mutable_environment()->set_name("x");
         return r.SerializeAsString();
       },
       std::string("\x0a\x03\x1a\x01\x78", 5)},
      {"zero oneof number still written",
       [] {
         oa::QueryResourcePageToken t;
         // A oneof member has presence, so a 0 that was set is written; a proto3 scalar without
         // presence would be left out.
         t.set_number(0);
         return t.SerializeAsString();
       },
       std::string("\x48\x00", 2)},
      {"empty timestamp member",
       [] {
         oa::QueryResourcePageToken t;
         // Calling the mutable getter is enough to make the member present, and an empty message
         // encodes as its tag and length 0.
         t.mutable_create_time();
         return t.SerializeAsString();
       },
       std::string("\x22\x00", 2)},
      {"empty origin member",
       [] {
         oa::OriginMetadata o;
         o.mutable_unspecified();
         return o.SerializeAsString();
       },
       std::string("\x0a\x00", 2)},
      {"empty struct settings",
       [] {
         oa::UserSettings s;
         s.mutable_settings();
         return s.SerializeAsString();
       },
       std::string("\x0a\x00", 2)},
      {"empty static list member",
       [] {
         oa::AssetGroup g;
         g.mutable_list();
         return g.SerializeAsString();
       },
       std::string("\x22\x00", 2)},
      {"query part in field-number order",
       [] {
         // The setters run out of order, yet the output goes by number: property 1, comparator 3,
         // entity 4, then false as field 8 (0x40 0x00). The literal is split before c and e
         // because a hex escape would otherwise swallow them as further digits.
         oa::AdvancedQuery::AdvancedQueryPart p;
         p.set_entity("e");
         p.set_property("p");
         p.set_comparator("c");
         p.set_bool_value(false);
         return p.SerializeAsString();
       },
       std::string("\x0a\x01p\x1a\x01"
                   "c\x22\x01"
                   "e\x40\x00",
                   11)},
      {"zero string member",
       [] {
         oa::ObjectId o;
         o.set_md5("");
         return o.SerializeAsString();
       },
       std::string("\x42\x00", 2)},
      {"status detail",
       [] { return oa::EnvNotAuthorized().SerializeAsString(); }, ""},
      {"empty legal document",
       [] { return oa::LegalDocument().SerializeAsString(); }, ""},
      {"zero forwarder version",
       [] { return oa::ForwarderVersion().SerializeAsString(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

TEST(SchemaConventionsTest, JsonForms) {
  oa::OriginMetadata origin;
  EXPECT_EQ(Json(origin), "{}");
  origin.mutable_unspecified();
  EXPECT_EQ(Json(origin), R"({"unspecified":{}})");
  // Both are members of one oneof, so touching web drops unspecified.
  origin.mutable_web()->set_zone_id(3);
  EXPECT_FALSE(origin.has_unspecified());
  EXPECT_EQ(Json(origin), R"({"web":{"zoneId":"3"}})");

  oa::UserSettings settings;
  (*settings.mutable_settings()->mutable_fields())["a"].set_bool_value(true);
  // Struct has its own JSON mapping to a plain object, so neither its fields map nor the kind of
  // the value shows.
  EXPECT_EQ(Json(settings), R"({"settings":{"a":true}})");

  oa::QueryResourcePageToken token;
  token.set_number(0);
  EXPECT_EQ(Json(token), R"({"number":0})");

  oa::UpdateForwardersOnAssetsResponse counts;
  (*counts.mutable_validation_error_counts())[2] = 1;
  // JSON object keys are strings, so the integer map key 2 appears in quotes.
  EXPECT_EQ(Json(counts), R"({"validationErrorCounts":{"2":1}})");

  oa::PolicyConfiguration policy;
  // No value of the enum is named for 4. The open enum keeps the number, and both output forms
  // fall back to its digits.
  policy.set_bandwidth_limit(static_cast<oa::BandwidthLimit>(4));
  EXPECT_EQ(Json(policy), R"({"bandwidthLimit":4})");
  EXPECT_EQ(TextForm(policy), "bandwidth_limit:4");

  EXPECT_EQ(Json(oa::InvalidAuthToken()), "{}");
}

TEST(SchemaConventionsTest, UnknownFieldsRoundTripByteForByte) {
  struct Case {
    std::string name;
    pb::Message* message;
    std::string wire;
  };
  // The cases point at these messages, and object_id is read again after the loop, so they live
  // outside the table.
  oa::ObjectId object_id;
  oa::Environment env;
  oa::Asset asset;
  oa::QueryResourcePageToken::time_and_time tt;
  // In the ObjectId bytes, 0x32 is field 6 holding ab; then come field 1 as a varint, 2 with a
  // length, 3 as a varint and 4 (0x25) as four fixed bytes: 4 + 2 + 3 + 2 + 5 = 16.
  const Case cases[] = {
      // Reserved numbers stay as unknown data, in arrival order, after the
      // declared fields (which encode first).
      {"ObjectId reserved 1..4", &object_id,
       std::string("\x32\x02"
                   "ab\x08\x01\x12\x01z\x18\x05\x25\x01\x02\x03\x04",
                   16)},
      {"Environment reserved 4", &env, std::string("\x1a\x01n\x20\x07", 5)},
      {"Asset free numbers", &asset,
       std::string("\x1a\x01n\x0a\x01q\x28\x09", 8)},
      {"time_and_time field 1", &tt, std::string("\x0a\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(c.wire));
    // A schema that declared such a number could still reproduce the bytes; the count shows that
    // something really was kept as unknown.
    EXPECT_GT(
        c.message->GetReflection()->GetUnknownFields(*c.message).field_count(),
        0);
    EXPECT_EQ(c.message->SerializeAsString(), c.wire);
  }
  // Only field 6 is declared; the reserved numbers set no member.
  EXPECT_EQ(object_id.identifier_case(), oa::ObjectId::kSha256);
  EXPECT_EQ(object_id.sha256(), "ab");
  // Clear drops the unknown fields along with the declared one, so both forms come out empty.
  object_id.Clear();
  EXPECT_EQ(object_id.SerializeAsString(), "");
  EXPECT_EQ(TextForm(object_id), "");
}

TEST(SchemaConventionsTest, GettersOfAbsentMessagesAndOneofs) {
  // A sub-message that is absent reads as its default instance.
  oa::RuleId rule;
  EXPECT_FALSE(rule.has_environment_id());
  EXPECT_EQ(rule.environment_id().id(), "");
  oa::User user;
  EXPECT_EQ(user.id().id(), "");
  EXPECT_EQ(user.organization_id().id(), "");
  oa::ListFiltersResponse filters;
  EXPECT_EQ(filters.filters_size(), 0);
  oa::Asset asset;
  EXPECT_EQ(asset.status(), oa::ASSET_STATUS_UNSPECIFIED);
  EXPECT_EQ(asset.create_time().seconds(), 0);
  oa::QueryStats stats;
  EXPECT_EQ(stats.total_hits_relation(), oa::QueryStats::EQUALS);
  EXPECT_FALSE(stats.highlights().contains("k"));

  oa::ObjectId id;
  // Setting 0 still selects the member, so the case tells a chosen 0 from no choice at all.
  id.set_id(0);
  EXPECT_EQ(id.identifier_case(), oa::ObjectId::kId);
  EXPECT_EQ(id.sha256(), "");
  id.set_sha1("x");
  // An inactive member reads as its default, and 0 was also the value set before, so the case
  // check below is what proves the switch.
  EXPECT_EQ(id.id(), 0);
  EXPECT_EQ(id.identifier_case(), oa::ObjectId::kSha1);

  oa::AdvancedQuery::AdvancedQueryPart part;
  part.set_str_value("s");
  part.set_int64_value(4);
  EXPECT_EQ(part.str_value(), "");
  EXPECT_EQ(part.value_case(),
            oa::AdvancedQuery::AdvancedQueryPart::kInt64Value);

  oa::AssetGroup group;
  group.mutable_list();
  EXPECT_FALSE(group.has_query());
  // This call alone switches the oneof, although nothing is written into the query.
  group.mutable_query();
  EXPECT_FALSE(group.has_list());

  oa::ListAuthTokensRequest req;
  req.mutable_user_origin();
  req.mutable_child_organization_origin();
  EXPECT_FALSE(req.has_user_origin());
  // page_limit lies outside the oneof and survives clear_origin: field 4 (0x20) with the value 2.
  req.set_page_limit(2);
  req.clear_origin();
  EXPECT_EQ(req.SerializeAsString(), std::string("\x20\x02", 2));

  // Highlights entry without value decodes to an empty value.
  oa::QueryStats with_entry;
  // Field 3 (0x1a) holds a map entry of 3 bytes, which has only its key: field 1 (0x0a), length 1,
  // k.
  ASSERT_TRUE(with_entry.ParseFromString(std::string("\x1a\x03\x0a\x01k", 5)));
  ASSERT_TRUE(with_entry.highlights().contains("k"));
  EXPECT_FALSE(with_entry.highlights().at("k").has_objects());
}

TEST(SchemaConventionsTest, SharedValueNamesInDifferentScopes) {
  // Enum value names belong to the scope around the enum, so DETONATION can be 7 in the package
  // and 5 inside AuthToken.
  EXPECT_EQ(oa::UserType_Name(oa::DETONATION), "DETONATION");
  EXPECT_EQ(oa::DETONATION, 7);
  EXPECT_EQ(oa::AuthToken::DETONATION, 5);
  EXPECT_EQ(oa::SENTINEL_ONE, 1);
  EXPECT_EQ(oa::IntakeIntegration::SENTINEL_ONE, 1);
  EXPECT_EQ(oa::UNKNOWN, 0);
  EXPECT_EQ(oa::AssetLogCollectionResponse::UNKNOWN, 0);
  // Permission lists its values in declaration order.
  const auto* perm = oa::Permission_descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < perm->value_count(); ++i) {
    numbers.push_back(perm->value(i)->number());
  }
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 3, 2, 4}));
}

}  // namespace
}  // namespace kelto::api
