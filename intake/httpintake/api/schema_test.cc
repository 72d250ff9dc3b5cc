// The registered descriptor of the HTTP intake schema file.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/httpintake/api/intake.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace pb = orrindale::plinthwork::intake::http::api;

// One field as "number name type label jsonName", in declaration order.
std::vector<std::string> Fields(const Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Both type pointers are null for scalar fields, which then fall back to the scalar's own
    // name, such as "uint64". Messages and enumerations give their full name with the package.
    std::string type = f->message_type() ? f->message_type()->full_name()
                       : f->enum_type()  ? f->enum_type()->full_name()
                                         : f->type_name();
    // The map test has to come first, because a map field also counts as repeated. A field with
    // proto3 "optional" would be shown under the oneof that the compiler makes for it, so adding
    // that keyword changes the line.
    std::string label = f->is_map()        ? "map"
                        : f->is_repeated() ? "repeated"
                        : f->containing_oneof()
                            ? "oneof " + f->containing_oneof()->name()
                            : "singular";
    out.push_back(std::to_string(f->number()) + " " + f->name() + " " + type +
                  " " + label + " " + f->json_name());
  }
  return out;
}

TEST(HttpIntakeSchemaTest, FileIsRegisteredWithItsImportsAndTypes) {
  // The lookup uses the path under which the schema was compiled, so moving the file changes the
  // name needed here. The pointer is asserted because everything after it dereferences it.
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(
      "intake/httpintake/api/intake.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "orrindale.plinthwork.intake.http.api");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.push_back(file->dependency(i)->name());
  }
  // Vector equality is sensitive to order, so reordering the imports fails the test just as adding
  // or dropping one does.
  EXPECT_EQ(imports,
            (std::vector<std::string>{"api/identifier.proto",
                                      "api/behavior.proto", "api/intake.proto",
                                      "google/protobuf/timestamp.proto"}));
  // Only top-level messages are counted here; the entry types of the maps are nested in FileAction
  // and are looked up by full name in the next test.
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"ObjectId", "ExpectedAttributes", "File",
                                      "ObjectIntakeRequest", "FileAction",
                                      "ObjectIntakeResponse"}));
  // Zero, because the schema's enumerations are nested inside File and FileAction and do not count
  // at file level.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // Options that serialize to nothing mean that no file option is set.
  EXPECT_EQ(file->options().SerializeAsString(), "");
}

TEST(HttpIntakeSchemaTest, MessagesHaveTheirFields) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  const std::string p = "orrindale.plinthwork.intake.http.api.";
  // The lists follow declaration order, not number order: in FileAction, expected_attributes comes
  // second but has number 8. The last word is the JSON key, for example first_8_bytes becoming
  // first8Bytes. FieldsEntry and HeadersEntry are the messages protobuf makes for map fields, with
  // the key as field 1 and the value as field 2.
  const Case cases[] = {
      {p + "ObjectId",
       {"1 sha256 string oneof identifier sha256",
        "2 sha1 string oneof identifier sha1",
        "3 md5 string oneof identifier md5"}},
      {p + "ExpectedAttributes",
       {"1 identifiers " + p + "ObjectId repeated identifiers",
        "2 size uint64 singular size",
        "3 first_8_bytes bytes singular first8Bytes"}},
      {p + "File",
       {"1 expected_attributes " + p +
            "ExpectedAttributes singular expectedAttributes",
        "2 file_path string singular filePath",
        "3 format " + p + "File.Format singular format",
        "4 password string singular password",
        "5 detonation_plan orrindale.api.DetonationPlan singular "
        "detonationPlan",
        "6 download_uri string singular downloadUri",
        "7 filesys_create_time google.protobuf.Timestamp singular "
        "filesysCreateTime",
        "8 filesys_last_modified google.protobuf.Timestamp singular "
        "filesysLastModified",
        "9 filesys_last_accessed google.protobuf.Timestamp singular "
        "filesysLastAccessed",
        "10 origin orrindale.api.OriginMetadata singular origin"}},
      {p + "ObjectIntakeRequest",
       {"1 asset orrindale.api.UploadToken singular asset",
        "2 files " + p + "File repeated files"}},
      {p + "FileAction",
       {"1 file_path string singular filePath",
        "8 expected_attributes " + p +
            "ExpectedAttributes singular expectedAttributes",
        "2 upload_url string singular uploadUrl",
        "3 file_field string singular fileField",
        "4 method " + p + "FileAction.Method singular method",
        "5 fields " + p + "FileAction.FieldsEntry map fields",
        "6 headers " + p + "FileAction.HeadersEntry map headers",
        "7 action " + p + "FileAction.Action singular action"}},
      {p + "FileAction.FieldsEntry",
       {"1 key string singular key", "2 value string singular value"}},
      {p + "FileAction.HeadersEntry",
       {"1 key string singular key", "2 value string singular value"}},
      {p + "ObjectIntakeResponse",
       {"1 file_actions " + p + "FileAction repeated fileActions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Descriptor* d =
        DescriptorPool::generated_pool()->FindMessageTypeByName(c.name);
    // Asserted, since a misspelt or removed message gives null, which Fields would dereference.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Fields(d), c.want);
    // Map entry types carry the map_entry option and so do not serialize to empty text; that is
    // demanded only of the other messages.
    EXPECT_EQ(d->options().SerializeAsString(),
              d->options().map_entry() ? d->options().SerializeAsString() : "");
    // A removed field whose number was then reserved would show up here.
    EXPECT_EQ(d->reserved_range_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_FALSE(d->field(i)->options().deprecated());
    }
  }
}

TEST(HttpIntakeSchemaTest, EnumerationsAreNestedWithTheirValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> want;
  };
  const std::string p = "orrindale.plinthwork.intake.http.api.";
  // Numbers are part of the wire format, so they are pinned together with the names. Action has a
  // gap: 2 is not assigned, and the checks after the loop use it as an unnamed value.
  const Case cases[] = {
      {p + "File.Format",
       {{"RAW", 0}, {"ZIP", 1}, {"SEVEN_ZIP", 2}, {"DOWNLOAD_URI", 3}}},
      {p + "FileAction.Action",
       {{"UNKNOWN_ACTION", 0},
        {"UPLOAD", 1},
        {"NO_ACTION_ALREADY_EXISTS", 3},
        {"NO_ACTION_EXCLUDED_BY_FILTER", 4}}},
      {p + "FileAction.Method", {{"UNKNOWN_METHOD", 0}, {"POST", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* e =
        DescriptorPool::generated_pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < e->value_count(); ++i) {
      got.emplace_back(e->value(i)->name(), e->value(i)->number());
    }
    EXPECT_EQ(got, c.want);
  }
  // A number without a name keeps its number.
  EXPECT_EQ(pb::FileAction::Action_Name(static_cast<pb::FileAction::Action>(2)),
            "");
  // Proto3 enumerations are open, so an unlisted number stays in the field itself. The byte 38 hex
  // is 56, that is field 7 times 8 plus wire type 0 for a varint, and the byte after it is the
  // value 2.
  pb::FileAction action;
  action.ParseFromString(std::string("\x38\x02", 2));
  EXPECT_EQ(action.action(), 2);
}

// The nine bytes are three fields. 0a 01 and the letter are field 1 with length 1; 38 01 is field
// 7 with value 1 for UPLOAD; 42 02 10 01 is field 8 with length 2, holding field 2, the size, with
// value 1.
TEST(HttpIntakeSchemaTest, FileActionEncodesByNumberNotDeclaration) {
  pb::FileAction action;
  action.set_action(pb::FileAction::UPLOAD);
  action.mutable_expected_attributes()->set_size(1);
  // In the expected bytes this letter stands in a literal of its own, because "a" is also a hex
  // digit and would otherwise be read as part of the escape before it.
  action.set_file_path("a");
  // file_path (1), action (7), then expected_attributes (8), although the
  // latter is declared second.
  EXPECT_EQ(action.SerializeAsString(), std::string("\x0a\x01"
                                                    "a"
                                                    "\x38\x01"
                                                    "\x42\x02\x10\x01",
                                                    9));
}

// The bytes 48 07 are field 9 as a varint (9 times 8 plus 0 is 72, or 48 hex) with value 7. The
// parser keeps such a field aside and the serializer writes it after the known ones, so a message
// from a newer schema passes through without loss.
TEST(HttpIntakeSchemaTest, UnknownFieldsSurviveARoundTrip) {
  // Field 9 is not declared by FileAction.
  const std::string wire(
      "\x0a\x01"
      "a"
      "\x48\x07",
      5);
  pb::FileAction action;
  ASSERT_TRUE(action.ParseFromString(wire));
  EXPECT_EQ(action.file_path(), "a");
  EXPECT_EQ(action.SerializeAsString(), wire);
}

}  // namespace
