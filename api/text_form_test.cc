/*
 * Compares printed messages with literal text byte for byte, so a changed blank or field order
 * fails a test. Small builders make the messages of the golden table, and each sets just what its
 * row is about: presence, order, or the shape of nested values. The escape tests send every input
 * through QuoteText and again through TextForm as a string field, so the two must agree. The
 * number tests do the same with FormatDouble and a double field for a few values. The last tests
 * cover what the schema alone does not settle: unknown fields and packed Any values.
 */
#include "api/text_form.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/asset.pb.h"
#include "api/auth.pb.h"
#include "api/environment.pb.h"
#include "api/forwarder.pb.h"
#include "api/identifier.pb.h"
#include "api/intake.pb.h"
#include "api/query.pb.h"
#include "api/token.pb.h"
#include "base/text/strutils/bidi_controls_testing.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;

// The count comes first in this constructor, so this is 64 letters "a". The same constant fills
// the messages and the expected text.
const std::string kSha256(64, 'a');

// Messages of the core schema built for the golden table.
oa::RuleId RuleWithEnvNumber() {
  // Only the number inside environment_id is set. Its other fields stay unset, so the braces must
  // hold a single pair.
  oa::RuleId rule;
  rule.mutable_environment_id()->set_environment_id(7);
  rule.set_version(3);
  return rule;
}

oa::Environment EnvironmentNameAndId() {
  // The name is set before the id, yet the id is expected first: the order of the setter calls
  // leaves no trace in the text.
  oa::Environment env;
  env.set_name("x");
  env.mutable_id()->set_id("env1");
  return env;
}

oa::AdvancedQuery::AdvancedQueryPart PartWithZeroInt() {
  oa::AdvancedQuery::AdvancedQueryPart part;
  part.set_comparator("==");
  part.set_property("p");
  part.set_entity("e");
  // Setting a oneof member to zero still selects it, so it must print. A plain field without
  // presence would vanish at zero.
  part.set_int64_value(0);
  return part;
}

oa::AssetCountForObjects Maps() {
  // The keys go in as "b" then "a", against the expected order. The last line has an effect
  // although it assigns nothing: operator[] on a protobuf map inserts a default value for a
  // missing key.
  oa::AssetCountForObjects m;
  (*m.mutable_asset_counts())["b"] = 2;
  (*m.mutable_asset_counts())["a"] = 0;
  (*m.mutable_example_location())["k"];  // entry whose value is empty
  return m;
}

oa::UpdateForwardersOnAssetsResponse IntMap() {
  // The keys tell numeric order from text order: as text "10" would come before "2", as numbers
  // the order is -1, 2, 10. The zero count under key 2 must print too.
  oa::UpdateForwardersOnAssetsResponse m;
  (*m.mutable_validation_error_counts())[10] = 1;
  (*m.mutable_validation_error_counts())[-1] = 5;
  (*m.mutable_validation_error_counts())[2] = 0;
  return m;
}

oa::EntityId EntityWithObject() {
  oa::EntityId e;
  e.mutable_object_id()->set_sha256(kSha256);
  return e;
}

oa::ObjectId ObjectIdZero() {
  oa::ObjectId id;
  // Zero is stored as the chosen oneof member, which makes this message differ from the untouched
  // ObjectId in the same table.
  id.set_id(0);
  return id;
}

oa::QueryResourcePageToken TokenZeroTimestamp() {
  oa::QueryResourcePageToken t;
  // The call matters for its side effect: asking for the mutable submessage marks it as present,
  // though nothing is written into it.
  t.mutable_create_time();
  return t;
}

oa::User UserWithRepeated() {
  oa::User u;
  u.set_user_type(oa::ADMIN);
  u.add_environment_permissions()->set_permissions(oa::READ_WRITE);
  // The cast stores a number for which the enum has no name. It must survive and print as 9.
  u.add_environment_permissions()->set_permissions(
      static_cast<oa::Permission>(9));
  // An element with nothing set still counts as an element and prints as an empty pair of braces.
  u.add_environment_permissions();
  return u;
}

oa::IntakeIntegration IntegrationWithEmptyMember() {
  oa::IntakeIntegration i;
  i.set_source_type(oa::IntakeIntegration::SENTINEL_ONE);
  // Selects the oneof member without filling it, so the text must show which configuration was
  // chosen.
  i.mutable_sentinel_one_configuration();
  return i;
}

oa::QueryStats StatsNegative() {
  oa::QueryStats s;
  s.set_total_hits(-4);
  return s;
}

TEST(TextFormTest, Golden) {
  struct Case {
    std::string name;
    // A pointer, so that the table can hold a null row and the call below picks the pointer
    // overload. The messages themselves are locals of the test and must outlive the table.
    const google::protobuf::Message* message;
    std::string want;
  };
  const oa::RuleId rule = RuleWithEnvNumber();
  const oa::Environment env = EnvironmentNameAndId();
  const oa::AdvancedQuery::AdvancedQueryPart part = PartWithZeroInt();
  const oa::AssetCountForObjects maps = Maps();
  const oa::UpdateForwardersOnAssetsResponse int_map = IntMap();
  const oa::EntityId entity = EntityWithObject();
  const oa::ObjectId id_zero = ObjectIdZero();
  const oa::ObjectId empty_id;
  const oa::QueryResourcePageToken token = TokenZeroTimestamp();
  const oa::User user = UserWithRepeated();
  const oa::IntakeIntegration integration = IntegrationWithEmptyMember();
  const oa::QueryStats stats = StatsNegative();
  oa::ObjectId sha;
  sha.set_sha256(kSha256);
  const Case cases[] = {
      {"absent message", nullptr, "<nil>"},
      {"empty message", &empty_id, ""},
      {"sha256 member", &sha, "sha256:\"" + kSha256 + "\""},
      {"nested message, empty name left out", &rule,
       "environment_id:{environment_id:7} version:3"},
      {"declaration order, not number order", &env,
       "id:{id:\"env1\"} name:\"x\""},
      {"zero oneof member prints", &id_zero, "id:0"},
      {"zero int64 oneof member among fields", &part,
       "entity:\"e\" property:\"p\" int64_value:0 comparator:\"==\""},
      {"maps sorted by key, key and value always", &maps,
       "asset_counts:{key:\"a\" value:0} asset_counts:{key:\"b\" value:2} "
       "example_location:{key:\"k\" value:{}}"},
      {"int map sorted numerically", &int_map,
       "validation_error_counts:{key:-1 value:5} "
       "validation_error_counts:{key:2 value:0} "
       "validation_error_counts:{key:10 value:1}"},
      {"message member of oneof", &entity,
       "object_id:{sha256:\"" + kSha256 + "\"}"},
      {"set but empty message is {}", &token, "create_time:{}"},
      {"repeated, enums by name or number", &user,
       "user_type:ADMIN environment_permissions:{permissions:READ_WRITE} "
       "environment_permissions:{permissions:9} environment_permissions:{}"},
      {"empty oneof message member", &integration,
       "source_type:SENTINEL_ONE sentinel_one_configuration:{}"},
      {"negative number", &stats, "total_hits:-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextForm(c.message), c.want);
  }
}

TEST(TextFormTest, Escapes) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The raw strings hold the backslashes exactly as they are printed. Where the kept bytes are not
  // ASCII, the expected text is an ordinary literal with doubled backslashes instead. The input
  // with a zero byte needs an explicit length, or it would end there. In "\xff\xc3(" neither byte
  // forms a character, since "(" cannot continue 0xc3, so both are escaped singly and "(" stays.
  const Case cases[] = {
      {"quote newline and 0x01", "a\"b\nc\x01", R"("a\"b\nc\x01")"},
      {"backslash cr tab", "\\\r\t", R"("\\\r\t")"},
      {"del and other control", std::string("\x7f\x1f\0", 3),
       R"("\x7f\x1f\x00")"},
      {"valid multibyte kept", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"C1 controls as \\u", "\xc2\x80\xc2\x9f\xc2\xa0",
       "\"\\u0080\\u009f\xc2\xa0\""},
      {"invalid bytes one by one", "\xff\xc3(", R"("\xff\xc3(")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"surrogate is invalid", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong is invalid", "\xc0\xaf", R"("\xc0\xaf")"},
      {"bell backspace form feed vertical tab by number", "\a\b\f\v",
       R"("\x07\x08\x0c\x0b")"},
      {"html characters and line separators kept", "<&>\xe2\x80\xa8",
       "\"<&>\xe2\x80\xa8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteText(c.input), c.want);
    oa::Filter f;
    // The setter stores the bytes without checking them, so invalid UTF-8 reaches the printer
    // through a field as well.
    f.set_name(c.input);
    EXPECT_EQ(TextForm(f), "name:" + c.want);
  }
}

// The bidirectional controls, which would reorder the rest of the line, are
// shown by number as everywhere in output for people; the characters next
// to them, joiners and spaces of the same blocks included, stay as they are.
TEST(TextFormTest, EscapesBidiControls) {
  const std::string before = "evil ";
  // Two right-to-left Hebrew letters, then U+200D and U+202F. These two sit right beside the
  // controls U+200E and U+202E, so a range that is one too wide would escape them and fail.
  const std::string after = "txt.exe \xd7\xa9\xd7\x9c\xe2\x80\x8d\xe2\x80\xaf";
  struct Case {
    std::string name;
    std::string control;
    std::string want;
  };
  // A vector, because the rows of the shared control table are appended below. These two fixed
  // rows expect their input back unchanged.
  std::vector<Case> cases = {
      {"zero width space is not one", "\xe2\x80\x8b", "\xe2\x80\x8b"},
      {"word joiner is not one", "\xe2\x81\xa0", "\xe2\x81\xa0"},
  };
  for (const strutils::testing::BidiControl& c :
       strutils::testing::kBidiControls) {
    cases.push_back({c.name, c.utf8, c.shown});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = "\"" + before + c.want + after + "\"";
    EXPECT_EQ(QuoteText(before + c.control + after), want);
    oa::Environment env;
    env.set_name(before + c.control + after);
    // Here the control is the whole value, inside a nested message, while in the name it has text
    // on both sides.
    env.mutable_id()->set_id(c.control);
    EXPECT_EQ(TextForm(env), "id:{id:\"" + c.want + "\"} name:" + want);
  }
}

TEST(TextFormTest, Floats) {
  struct Case {
    double input;
    std::string want;
  };
  // The rows sit on both sides of the two limits: 999999 has decimal exponent 5 and stays plain,
  // 1e6 has 6 and switches; 0.0001 has -4 and stays plain, 1.5e-05 has -5 and switches. The
  // exponent has a sign and at least two digits, and negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.5e-05, "1.5e-05"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDouble(c.input), c.want);
  }
  // Floats keep the shortest text of the 32-bit value.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  // Widened to double first, this value would need many more digits, because the nearest float is
  // not the double nearest to 3.4e38.
  EXPECT_EQ(FormatFloat(3.4e38f), "3.4e+38");

  oa::AdvancedQuery::AdvancedQueryPart part;
  // Zero again prints because the member is selected, this time through the floating-point path.
  part.set_double_value(0.0);
  EXPECT_EQ(TextForm(part), "double_value:0");
  part.set_double_value(2e-7);
  EXPECT_EQ(TextForm(part), "double_value:2e-07");
}

TEST(TextFormTest, UnknownFieldsLast) {
  // Fields 3 to 8 are not declared by AssetId: one of each wire type.
  using namespace std::string_literals;
  // Each record starts with a tag, field number times 8 plus wire type: 0x18 is field 3 as a
  // varint, 0x21 field 4 as fixed64. The s suffix keeps the zero bytes that a plain C string would
  // end at.
  std::string wire;
  wire += "\x0a\x01x"s;                             // id = "x"
  // The low seven bits come first: 0x16 plus 1 times 128 is 22 + 128 = 150.
  wire += "\x18\x96\x01"s;                          // 3: varint 150
  // Fixed-width values are little-endian, so the last byte, 0xff, becomes the leading digits of
  // the expected hexadecimal text.
  wire += "\x21\x01\x00\x00\x00\x00\x00\x00\xff"s;  // 4: fixed64
  wire += "\x2d\xef\xbe\xad\xde"s;                  // 5: fixed32
  // The letter "a" is written as \x61 because a hex escape takes every hex digit that follows:
  // "\x03a" would be the single byte 0x3a.
  wire += "\x32\x03\x61\x0a\xff"s;                  // 6: bytes "a\n\xff"
  // 0x3b opens group 7 and 0x3c closes it; the field between them prints inside braces.
  wire += "\x3b\x08\x01\x3c"s;                      // 7: group { 1: 1 }
  // An unknown varint has no declared sign, so all 64 bits set print as the largest unsigned
  // value, not as -1.
  wire += "\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s;  // 8: -1 as varint
  oa::AssetId id;
  ASSERT_TRUE(id.ParseFromString(wire));
  EXPECT_EQ(TextForm(id),
            "id:\"x\" 3:150 4:0xff00000000000001 5:0xdeadbeef "
            "6:\"a\\n\\xff\" 7:{1:1} 8:18446744073709551615");
  // Clear drops the unknown fields too, so nothing is left to print.
  id.Clear();
  EXPECT_EQ(TextForm(id), "");
}

TEST(TextFormTest, AnyExpandedWhenRegistered) {
  oa::EnvironmentId env;
  env.set_id("e");
  google::protobuf::Any any;
  // Stores the type URL, with the default type.googleapis.com prefix, and the serialized bytes.
  // The printer must find the type by that name to expand it.
  any.PackFrom(env);
  EXPECT_EQ(TextForm(any),
            "[type.googleapis.com/orrindale.api.EnvironmentId]:{id:\"e\"}");

  // A type that is not registered prints as the plain fields.
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  // These bytes would parse as field 1 with value 1, but without a known type they must stay
  // quoted bytes.
  unknown.set_value("\x08\x01");
  EXPECT_EQ(
      TextForm(unknown),
      "type_url:\"type.googleapis.com/no.such.Type\" value:\"\\x08\\x01\"");

  google::protobuf::Value value;
  // Selects an empty Struct; having no map entries, it prints as bare braces.
  value.mutable_struct_value();
  EXPECT_EQ(TextForm(value), "struct_value:{}");
}

}  // namespace
}  // namespace kelto::api
