/*
 * Places one malformed string at different depths of a message and checks that the error names the
 * field that directly holds it, not the path from the top. The validator is tested first on bare
 * strings, then the walk over nested, repeated, map and oneof fields, and last the two encoders,
 * which must refuse bad text and give exact output once it is replaced.
 */
#include "api/utf8_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/asset.pb.h"
#include "api/identifier.pb.h"
#include "api/intake.pb.h"
#include "api/query.pb.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;

// The bad byte sits between valid characters, so a check of only the start or the end would miss
// it. The escape stops at the dot, which is no hex digit.
const std::string kBad = "name\xff.txt";

TEST(Utf8CheckTest, IsValidUtf8) {
  struct Case {
    std::string input;
    bool want;
  };
  // The rows meet at the upper limit: f4 8f bf bf is the last code point, f4 90 80 80 the one
  // right after it. The overlong rows encode "/" in two and three bytes instead of one.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x28\xa1", false},      // bad continuation
  };
  for (const Case& c : cases) {
    // The input has no name of its own and may be invalid text, so it is printed in escaped form.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(IsValidUtf8(c.input), c.want);
  }
}

TEST(Utf8CheckTest, NamesTheFirstBadField) {
  struct Case {
    std::string name;
    // Each row gets a fresh asset to fill, so no bad string leaks into the next row.
    std::function<void(oa::Asset&)> fill;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](oa::Asset& a) { a.set_name("h\xc3\xa9"); }, ""},
      {"top-level string", [](oa::Asset& a) { a.set_name(kBad); },
       "proto: field orrindale.api.Asset.name contains invalid UTF-8"},
      {"nested message", [](oa::Asset& a) { a.mutable_token()->set_id(kBad); },
       "proto: field orrindale.api.UploadToken.id contains invalid UTF-8"},
      {"repeated message element",
       [](oa::Asset& a) {
         // The first element stays empty, so the walk has to go on to the second to find the
         // fault.
         a.mutable_metadata()->add_overrides();
         a.mutable_metadata()->add_overrides()->mutable_id()->set_id(kBad);
       },
       "proto: field orrindale.api.ForwarderOverrideId.id contains invalid "
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oa::Asset asset;
    c.fill(asset);
    errors::Error err = CheckUtf8(asset);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), c.want);
    // The text names the field, while Is finds the shared sentinel, so callers can test for the
    // kind of failure without comparing messages.
    EXPECT_TRUE(errors::Is(err, ErrInvalidUtf8));
  }
}

TEST(Utf8CheckTest, RepeatedStringsMapsAndOneofs) {
  oa::QueryFilter filter;
  // A valid element first shows that success on one element does not end the loop.
  filter.add_environments()->set_id("ok");
  filter.add_environments()->set_id(kBad);
  EXPECT_EQ(CheckUtf8(filter).Message(),
            "proto: field orrindale.api.EnvironmentId.id contains invalid "
            "UTF-8");

  oa::StringList list;
  list.add_strs("a");
  list.add_strs(kBad);
  EXPECT_EQ(
      CheckUtf8(list).Message(),
      "proto: field orrindale.api.StringList.strs contains invalid UTF-8");

  // The bad text is the map key. The error names AssetCountsEntry, the entry type protobuf
  // generates for the map.
  oa::AssetCountForObjects key;
  (*key.mutable_asset_counts())[kBad] = 1;
  EXPECT_EQ(CheckUtf8(key).Message(),
            "proto: field orrindale.api.AssetCountForObjects.AssetCountsEntry."
            "key contains invalid UTF-8");

  // With a good key and a bad string inside the value, the name is that of the value's own type,
  // without mention of the map.
  oa::AssetCountForObjects value;
  (*value.mutable_example_location())["k"].set_path(kBad);
  EXPECT_EQ(CheckUtf8(value).Message(),
            "proto: field orrindale.api.FileLocation.path contains invalid "
            "UTF-8");

  oa::EntityId entity;
  entity.mutable_object_id()->set_sha256(kBad);
  EXPECT_EQ(
      CheckUtf8(entity).Message(),
      "proto: field orrindale.api.ObjectId.sha256 contains invalid UTF-8");
}

TEST(Utf8CheckTest, EncodersSendNothingOnBadText) {
  // One field is good and one is bad, so a partial encoding would have something to emit.
  oa::Filter filter;
  filter.set_name("n");
  filter.set_filter(kBad);
  auto bin = EncodeChecked(filter);
  ASSERT_FALSE(bin.ok());
  EXPECT_TRUE(errors::Is(bin.error(), ErrInvalidUtf8));
  auto json = EncodeJsonChecked(filter);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().Message(),
            "proto: field orrindale.api.Filter.filter contains invalid UTF-8");

  // The same message, with only the bad field replaced, now has to pass both encoders.
  filter.set_filter("f");
  bin = EncodeChecked(filter);
  ASSERT_TRUE(bin.ok());
  // 0x12 is field 2 and 0x1a field 3, both length-delimited, each followed by length 1. The
  // literal is split because "f" is a hex digit and would be drawn into the escape before it.
  EXPECT_EQ(*bin, std::string("\x12\x01n\x1a\x01"
                              "f"));
  json = EncodeJsonChecked(filter);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"name":"n","filter":"f"})");
}

}  // namespace
}  // namespace kelto::api
