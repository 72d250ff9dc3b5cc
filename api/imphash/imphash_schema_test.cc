// Registry rows, wire bytes and JSON of the import-hash schema.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/imphash/imphash.pb.h"
#include "api/registry_testing.h"
#include "api/text_form.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orrindale::api::imphash {
namespace {

namespace pb = google::protobuf;
using kelto::api::TextForm;
using kelto::api::testing::ExpectSchemaFile;
using kelto::api::testing::ExpectType;
using kelto::api::testing::Json;
using kelto::api::testing::SchemaFileRow;
using kelto::api::testing::TypeRow;

// The six closing counts read as one enumeration and one message, both top-level, with no oneofs
// and no maps.
TEST(ImphashSchemaTest, FileAndTypes) {
  ExpectSchemaFile({"api/imphash/imphash.proto",
                    "orrindale.api.imphash",
                    "proto3",
                    "orrindale/api/imphash",
                    {},
                    1,
                    1,
                    1,
                    1,
                    0,
                    0});
  // This type and the message below both sit at position 0, because enumerations and messages are
  // counted separately.
  ExpectType({.full_name = "orrindale.api.imphash.ImpHashType",
              .index_path = {0},
              .values = 5});
  ExpectType({.full_name = "orrindale.api.imphash.ImpHash",
              .index_path = {0},
              .fields = 7,
              .nested_messages = 0});

  const pb::EnumDescriptor* e = ImpHashType_descriptor();
  const std::vector<std::string> names = {
      "IMP_HASH_TYPE_UNSPECIFIED", "MANDIANT", "SORTED", "FUZZY", "SIM64"};
  ASSERT_EQ(e->value_count(), static_cast<int>(names.size()));
  // The index doubles as the expected number, so a gap, an alias or a reordered value fails:
  // FUZZY, for instance, must be both fourth in the list and number 3.
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), names[i]);
    EXPECT_EQ(e->value(i)->number(), i);
  }
}

// Only the first-generation fields carry the deprecated flag.
TEST(ImphashSchemaTest, DeprecatedFields) {
  const pb::Descriptor* d = ImpHash::descriptor();
  const std::vector<std::pair<std::string, bool>> want = {
      {"imp_hash", true},         {"imp_fuzzy", true},
      {"imp_string", true},       {"imp_hash_mandiant", false},
      {"imp_hash_sorted", false}, {"imp_hash_fuzzy", false},
      {"imp_simhash64", false}};
  ASSERT_EQ(d->field_count(), static_cast<int>(want.size()));
  for (int i = 0; i < d->field_count(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(d->field(i)->name(), want[i].first);
    // Field numbers start at 1 and have no gaps, so imp_hash_sorted at position 4 is field 5.
    // Renumbering one would break data already serialized.
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_EQ(d->field(i)->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(d->field(i)->options().deprecated(), want[i].second);
  }
}

TEST(ImphashSchemaTest, WireAndJson) {
  ImpHash sorted;
  sorted.set_imp_hash_sorted("ab");
  // Field 5 with a length-delimited value has the tag 5 * 8 + 2 = 0x2a, followed by length 2. The
  // literal is split because a hex escape takes in every hexadecimal digit after it, and "ab"
  // would otherwise become part of \x02.
  EXPECT_EQ(sorted.SerializeAsString(), std::string("\x2a\x02"
                                                    "ab",
                                                    4));
  EXPECT_EQ(Json(sorted), R"({"impHashSorted":"ab"})");

  // The similarity hash is text, written as a JSON string exactly as stored.
  ImpHash sim;
  // Leading zeros make the point of this value: a numeric field would turn 0012 into 12.
  sim.set_imp_simhash64("0012");
  // The tag is 7 * 8 + 2 = 0x3a and the length 4, which makes six bytes with the text. The split
  // literal again keeps the digits out of the escape.
  EXPECT_EQ(sim.SerializeAsString(), std::string("\x3a\x04"
                                                 "0012",
                                                 6));
  EXPECT_EQ(Json(sim), R"({"impSimhash64":"0012"})");

  // Deprecated fields travel like any other.
  ImpHash old;
  old.set_imp_hash("h");
  old.set_imp_fuzzy("f");
  old.set_imp_string("s");
  // Both printed forms follow field-number order, here 1, 2, 3.
  EXPECT_EQ(Json(old), R"({"impHash":"h","impFuzzy":"f","impString":"s"})");
  EXPECT_EQ(TextForm(old), R"(imp_hash:"h" imp_fuzzy:"f" imp_string:"s")");
  ImpHash decoded;
  // Parsing back shows that the deprecated flag does not make the reader drop the value.
  ASSERT_TRUE(decoded.ParseFromString(old.SerializeAsString()));
  EXPECT_EQ(decoded.imp_string(), "s");
}

}  // namespace
}  // namespace orrindale::api::imphash
