// The public API's registered schema files and their annotations.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/trigger.pb.h"
#include "google/api/field_behavior.pb.h"
#include "google/api/resource.pb.h"
#include "lanternix/api/v202112/assets.pb.h"
#include "lanternix/api/v202112/objects.pb.h"
#include "lanternix/api/v202112/relation.pb.h"
#include "lanternix/api/v202112/tags.pb.h"
#include "lanternix/api/v202112/triggers.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace pb = ::orrindale::lanternix::api::v202112;
namespace openapi = ::grpc::gateway::protoc_gen_openapiv2::options;
using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;

// The pool of descriptors compiled into this binary, so lookups by name need no schema file at run
// time.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Every message of a file, nested ones and map entries included.
int CountMessages(const Descriptor* d) {
  // Starts at 1 for the message itself, then adds each nested type with its own descendants. A map
  // field adds one, because the schema compiler turns it into a nested entry message.
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) {
    n += CountMessages(d->nested_type(i));
  }
  return n;
}

// Each row states what one schema file must declare. Imports are compared in declaration order, so
// reordering import lines fails the test even though the types stay the same.
TEST(PublicApiSchemaTest, FilesWithTheirImportsOptionsAndTypes) {
  struct Case {
    std::string file;
    std::vector<std::string> imports;
    std::string title;
    int messages;
    int enums;
  };
  const std::string kAnn = "google/api/annotations.proto";
  const std::string kBeh = "google/api/field_behavior.proto";
  const std::string kRes = "google/api/resource.proto";
  const std::string kOpenApi = "protoc-gen-openapiv2/options/annotations.proto";
  const Case cases[] = {
      {"assets",
       {"api/identifier.proto", "google/protobuf/timestamp.proto", kAnn, kBeh,
        kRes, kOpenApi},
       "HTTP Asset APIs",
       4,
       1},
      {"mimetra",
       {kAnn, kBeh, kRes, kOpenApi},
       "HTTP Object Variants APIs",
       3,
       0},
      {"objects", {kAnn, kRes, kOpenApi}, "HTTP Objects APIs", 4, 0},
      {"relation",
       {"api/identifier.proto", kAnn, kBeh, kRes, kOpenApi,
        "api/relationship.proto"},
       "HTTP Relation APIs",
       5,
       0},
      {"rules", {kAnn, kBeh, kOpenApi}, "HTTP Rule APIs", 4, 0},
      {"tags",
       {kAnn, kBeh, kRes, "google/protobuf/empty.proto", kOpenApi},
       "HTTP Tag APIs",
       3,
       0},
      {"triggers",
       {"api/identifier.proto", "google/protobuf/timestamp.proto", kAnn, kRes,
        kOpenApi, "api/malware_index.proto", "api/ugc.proto"},
       "HTTP Triggers APIs",
       5,
       1},
      {"ugc",
       {"api/ugc.proto", kAnn, kBeh, kOpenApi},
       "HTTP User Generated Content APIs",
       8,
       0},
  };
  int all_messages = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file =
        Pool()->FindFileByName("lanternix/api/v202112/" + c.file + ".proto");
    // Fatal, because everything below reads through `file`.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "orrindale.lanternix.api.v202112");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, c.imports);
    int messages = 0;
    // Enums are counted at file level and directly inside top-level messages only, whereas
    // messages are counted at every depth.
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages += CountMessages(file->message_type(i));
      enums += file->message_type(i)->enum_type_count();
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    all_messages += messages;

    EXPECT_EQ(file->options().csharp_namespace(), "KeltoService");
    EXPECT_EQ(file->options().go_package(), "lanternix/api/v202112");
    // Reading an extension that is not set yields its default instance, so presence is asserted
    // first; otherwise the failures below would not say that the whole annotation is absent.
    ASSERT_TRUE(file->options().HasExtension(openapi::openapiv2_swagger));
    const openapi::Swagger& doc =
        file->options().GetExtension(openapi::openapiv2_swagger);
    EXPECT_EQ(doc.info().title(), c.title);
    EXPECT_EQ(doc.info().version(), "v202112");
    EXPECT_FALSE(doc.info().contact().name().empty());
    // Contact address and host must end in ".example", a top-level domain reserved for
    // documentation, so the schema cannot point at a real site.
    EXPECT_TRUE(doc.info().contact().email().ends_with(".example"));
    EXPECT_TRUE(doc.host().ends_with(".example"));
    EXPECT_EQ(
        std::vector<std::string>(doc.consumes().begin(), doc.consumes().end()),
        std::vector<std::string>{"application/json"});
    EXPECT_EQ(
        std::vector<std::string>(doc.produces().begin(), doc.produces().end()),
        std::vector<std::string>{"application/json"});
  }
  // The rows add up as 4+3+4+5+4+3+5+8.
  EXPECT_EQ(all_messages, 36);
}

// Ties each listed request field to its annotations, both when they are set and when they are
// absent.
TEST(PublicApiSchemaTest, FieldBehavioursAndResourceReferences) {
  struct Case {
    std::string field;
    bool required;
    // Empty when the field refers to no resource: the unset extension then reads as a default
    // instance whose type is "".
    std::string reference;
  };
  // Ends in a dot for field names. A resource type has a slash there instead, so those rows drop
  // the last character: "orrindale.lanternix.api.v202112" + "/Tag".
  const std::string p = "orrindale.lanternix.api.v202112.";
  const Case cases[] = {
      {p + "CreateAssetRequest.asset", true, ""},
      {p + "CreateAssetRequest.idempotency_key", false, ""},
      {p + "GetVariantsRequest.name", true,
       p.substr(0, p.size() - 1) + "/Variants"},
      {p + "DeleteRelationshipRequest.relationship_id", true,
       "orrindale.api/Relationship"},
      {p + "CreateRuleRequest.environment_id", true, ""},
      {p + "CreateRuleRequest.rule", true, ""},
      {p + "UpdateRuleRequest.environment_id", true, ""},
      {p + "UpdateRuleRequest.rule", true, ""},
      {p + "UpdateRuleRequest.allow_missing", false, ""},
      {p + "DeleteTagRequest.name", true, p.substr(0, p.size() - 1) + "/Tag"},
      {p + "CreateTagRequest.tag", true, ""},
      {p + "ListOpinionsRequest.object_id", true, ""},
      {p + "ListOpinionsRequest.environment_ids", false, ""},
      {p + "CreateOpinionRequest.object_id", true, ""},
      {p + "CreateOpinionRequest.environment_id", true, ""},
      {p + "CreateOpinionRequest.verdict", true, ""},
      {p + "ListCommentsRequest.object_id", true, ""},
      {p + "CreateCommentRequest.object_id", true, ""},
      {p + "CreateCommentRequest.environment_id", true, ""},
      {p + "CreateCommentRequest.comment", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const auto* field = Pool()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    const auto& options = field->options();
    if (c.required) {
      // Exactly one behaviour is allowed, and the assertion is fatal because element 0 is read
      // next.
      ASSERT_EQ(options.ExtensionSize(google::api::field_behavior), 1);
      EXPECT_EQ(options.GetExtension(google::api::field_behavior, 0),
                google::api::REQUIRED);
    } else {
      EXPECT_EQ(options.ExtensionSize(google::api::field_behavior), 0);
    }
    EXPECT_EQ(options.GetExtension(google::api::resource_reference).type(),
              c.reference);
  }
  // The field stays in the schema but is marked deprecated; losing the mark would go unnoticed by
  // the table above.
  EXPECT_TRUE(
      pb::Asset::descriptor()->FindFieldByName("id")->options().deprecated());
}

TEST(PublicApiSchemaTest, ResourceDeclarations) {
  struct Case {
    const Descriptor* message;
    std::string type;
    // May be empty: TriggerNotification declares a resource type without any name pattern.
    std::vector<std::string> patterns;
  };
  // Variants is looked up by name because the generated header of its schema file is not included
  // here; the others come from their C++ classes.
  const Case cases[] = {
      {pb::Asset::descriptor(),
       "orrindale.lanternix.api.v202112/Asset",
       {"assets/{public_id}"}},
      {pb::Detonation::descriptor(),
       "orrindale.lanternix.api.v202112/Detonation",
       {"detonations/{object_id}"}},
      {Pool()->FindMessageTypeByName(
           "orrindale.lanternix.api.v202112.Variants"),
       "orrindale.lanternix.api.v202112/Variants",
       {"variants/{hash}"}},
      {pb::Tag::descriptor(),
       "orrindale.lanternix.api.v202112/Tag",
       {"tags/{id}"}},
      {pb::TriggerNotification::descriptor(),
       "orrindale.lanternix.api.v202112/TriggerNotification",
       {}},
  };
  for (const Case& c : cases) {
    // Comes before the trace line, which already dereferences the message. Only the row found by
    // name can be null.
    ASSERT_NE(c.message, nullptr);
    SCOPED_TRACE(c.message->full_name());
    const auto& resource =
        c.message->options().GetExtension(google::api::resource);
    EXPECT_EQ(resource.type(), c.type);
    EXPECT_EQ(std::vector<std::string>(resource.pattern().begin(),
                                       resource.pattern().end()),
              c.patterns);
  }
}

TEST(PublicApiSchemaTest, ReservedNumberOfDetonationStaysUnknown) {
  const Descriptor* d = pb::Detonation::descriptor();
  ASSERT_EQ(d->reserved_range_count(), 1);
  // The end of a reserved range is exclusive, so 1 to 2 covers number 1 alone. Numbers 2 and 3 are
  // neither reserved nor declared.
  EXPECT_EQ(d->reserved_range(0)->start, 1);
  EXPECT_EQ(d->reserved_range(0)->end, 2);
  EXPECT_EQ(d->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(3), nullptr);
  // Field 1 holding "x", then object_id (5) "y".
  const std::string wire("\x0a\x01x\x2a\x01y", 6);
  // The bytes 0a 01 78 are tag 1<<3|2 = 10, length 1 and "x"; 2a is 5<<3|2 = 42, which is
  // object_id. Parsing succeeds although field 1 is not declared, and its bytes are kept in the
  // unknown field set.
  pb::Detonation detonation;
  ASSERT_TRUE(detonation.ParseFromString(wire));
  EXPECT_EQ(detonation.object_id(), "y");
  EXPECT_EQ(
      detonation.GetReflection()->GetUnknownFields(detonation).field_count(),
      1);
  // Written out again, after the declared fields.
  EXPECT_EQ(detonation.SerializeAsString(),
            std::string("\x2a\x01y\x0a\x01x", 6));
}

// Setting one member of the oneof clears the one set before, and reading a member that is not set
// gives an empty string rather than an error.
TEST(PublicApiSchemaTest, TagEntityIsOneMember) {
  pb::Tag tag;
  EXPECT_EQ(tag.entity_case(), pb::Tag::ENTITY_NOT_SET);
  EXPECT_EQ(tag.object(), "");
  EXPECT_EQ(tag.hostname(), "");
  tag.set_object("o");
  tag.set_asset("a");
  EXPECT_EQ(tag.entity_case(), pb::Tag::kAsset);
  EXPECT_EQ(tag.object(), "");
  EXPECT_EQ(tag.asset(), "a");

  pb::Tag host;
  // A oneof member has presence even when its value is the default, so the empty hostname is still
  // written: 4a is 9<<3|2 = 74, followed by length 0. The explicit size 2 below is needed because
  // the literal contains a NUL.
  host.set_hostname("");
  EXPECT_EQ(host.SerializeAsString(), std::string("\x4a\x00", 2));
  pb::Tag back;
  ASSERT_TRUE(back.ParseFromString(host.SerializeAsString()));
  // An ordinary proto3 string would lose the difference between empty and unset on this round
  // trip; the oneof keeps it.
  EXPECT_EQ(back.entity_case(), pb::Tag::kHostname);
}

// A repeated enum is packed by default in proto3: 12 is 2<<3|2 = 18, then length 2 and the values
// 01 02.
TEST(PublicApiSchemaTest, RelationshipTypesArePacked) {
  pb::ListRelationshipsRequest request;
  request.add_types(static_cast<orrindale::api::RelationshipType>(1));
  request.add_types(static_cast<orrindale::api::RelationshipType>(2));
  EXPECT_EQ(request.SerializeAsString(), std::string("\x12\x02\x01\x02", 4));
  pb::ListRelationshipsRequest unpacked;
  // The older form repeats the tag 10 (2<<3|0 = 16) before each value. A parser has to accept both
  // forms, so such senders still work.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x01\x10\x02", 4)));
  EXPECT_EQ(unpacked.types_size(), 2);
}

// Descriptor indices follow the order of declaration and not the field numbers: index 10 holds
// number 12 and index 11 holds number 11.
TEST(PublicApiSchemaTest, TriggerNotificationDeclaresDunVexBeforeInfoLink) {
  const Descriptor* d = pb::TriggerNotification::descriptor();
  EXPECT_EQ(d->field(10)->name(), "dun_vex_result");
  EXPECT_EQ(d->field(10)->number(), 12);
  EXPECT_EQ(d->field(10)->json_name(), "dunVexResult");
  EXPECT_EQ(d->field(11)->name(), "info_link");
  EXPECT_EQ(d->field(11)->number(), 11);
  // The match types mirror the core schema's, as a type of their own.
  const auto* mine = pb::TriggerNotification_MatchType_descriptor();
  const auto* core = orrindale::api::TriggerNotification_MatchType_descriptor();
  // If both were one descriptor, the comparison below would hold trivially.
  ASSERT_NE(mine, core);
  ASSERT_EQ(mine->value_count(), 9);
  // Equal counts keep `core->value(i)` in range in the loop.
  ASSERT_EQ(core->value_count(), mine->value_count());
  for (int i = 0; i < mine->value_count(); ++i) {
    EXPECT_EQ(mine->value(i)->name(), core->value(i)->name());
    EXPECT_EQ(mine->value(i)->number(), core->value(i)->number());
  }
}

TEST(PublicApiSchemaTest, AssetFieldsAndPageSize) {
  pb::Asset asset;
  asset.mutable_id()->set_id("a");
  asset.mutable_upload_token()->set_id("b");
  // Two nested messages: 0a 03 is field 1 with three bytes, 6a 03 is field 13 (13<<3|2 = 106) with
  // three bytes, ten bytes in all. The literal is cut before "a" and "b" because both are hex
  // digits and would be read as part of the escape in front of them.
  EXPECT_EQ(asset.SerializeAsString(), std::string("\x0a\x03\x0a\x01"
                                                   "a"
                                                   "\x6a\x03\x0a\x01"
                                                   "b",
                                                   10));
  pb::ListAssetsRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  // The largest 32-bit unsigned value must survive the round trip, which pins the field as
  // unsigned.
  request.set_page_size(4294967295u);
  pb::ListAssetsRequest back;
  ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(back.page_size(), 4294967295u);
  EXPECT_EQ(pb::CreateAssetRequest::KeySource_Name(
                pb::CreateAssetRequest::SOURCE_PREV_INSTALLATION),
            "SOURCE_PREV_INSTALLATION");
}

}  // namespace
