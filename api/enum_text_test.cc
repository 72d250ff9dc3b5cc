/*
 * Checks how enumeration numbers become text, through both forms of EnumText: the one taking a
 * descriptor and a number, and the template that finds the descriptor from the C++ type and passes
 * on to it. Most cases use enumerations of the registered schemas. The alias case builds a small
 * schema at run time, so it does not depend on which generated enumerations have aliases.
 */
#include "api/enum_text.h"

#include <gtest/gtest.h>

#include <string>

#include "api/asset.pb.h"
#include "api/auth.pb.h"
#include "api/forwarder.pb.h"
#include "api/intake_policy.pb.h"
#include "api/organization.pb.h"
#include "api/query.pb.h"

namespace kelto::api {
namespace {

namespace oa = orrindale::api;
namespace pb = google::protobuf;

TEST(EnumTextTest, NamesAndNumbers) {
  struct Case {
    std::string name;
    const pb::EnumDescriptor* type;
    int number;
    std::string want;
  };
  // BandwidthLimit has no value 4 but names 6, so a lookup must go by number and not by position.
  // A null descriptor is valid input and gives the digits.
  const Case cases[] = {
      {"named", oa::UserType_descriptor(), 4, "INTERNAL_ORRINDALE_SERVICE"},
      {"zero", oa::Permission_descriptor(), 0, "PERMISSION_UNSPECIFIED"},
      {"declared out of order", oa::Permission_descriptor(), 3,
       "READ_RESTRICT_RULE_BODY"},
      {"unnamed", oa::Permission_descriptor(), 9, "9"},
      {"unnamed user type", oa::UserType_descriptor(), 9, "9"},
      {"negative unnamed", oa::OrganizationType_descriptor(), -1, "-1"},
      {"gap in named numbers", oa::BandwidthLimit_descriptor(), 4, "4"},
      {"named after a gap", oa::BandwidthLimit_descriptor(), 6, "UNLIMITED"},
      {"nested", oa::AuthToken::Usecase_descriptor(), 5, "DETONATION"},
      {"zero is an ordinary value", oa::QueryStats::Relation_descriptor(), 0,
       "EQUALS"},
      {"no descriptor", nullptr, 7, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnumText(c.type, c.number), c.want);
  }
}

TEST(EnumTextTest, TypedValues) {
  EXPECT_EQ(EnumText(oa::ORGANIZATION_TYPE_CUSTOMER),
            "ORGANIZATION_TYPE_CUSTOMER");
  EXPECT_EQ(EnumText(static_cast<oa::OrganizationType>(5)), "5");
  // These are constants of two enumerations, one at package scope and one inside AuthToken. Their
  // texts are equal because the text carries no type name.
  EXPECT_EQ(EnumText(oa::DETONATION), "DETONATION");
  EXPECT_EQ(EnumText(oa::AuthToken::DETONATION), "DETONATION");
  EXPECT_EQ(EnumText(static_cast<oa::AssetType>(7)), "7");
  // The generated name function gives the empty text where EnumText gives
  // the number.
  EXPECT_EQ(oa::Permission_Name(static_cast<oa::Permission>(9)), "");
}

// In this runtime a number shared by several names prints as the first
// declared one; the analysis schemas' aliased enumerations rely on it.
TEST(EnumTextTest, FirstDeclaredNameOfAnAlias) {
  // The pool owns the descriptors built from it, so it must outlive their use below.
  pb::DescriptorPool pool;
  pb::FileDescriptorProto file;
  file.set_name("alias_test.proto");
  file.set_package("t");
  auto* e = file.add_enum_type();
  e->set_name("E");
  // Without this option BuildFile rejects the two names for -3 and returns null.
  e->mutable_options()->set_allow_alias(true);
  auto add = [&](const char* name, int n) {
    auto* v = e->add_value();
    v->set_name(name);
    v->set_number(n);
  };
  add("ZERO", 0);
  add("FIRST", -3);
  add("SECOND", -3);
  const pb::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(EnumText(built->FindEnumTypeByName("E"), -3), "FIRST");
  EXPECT_EQ(EnumText(built->FindEnumTypeByName("E"), -4), "-4");
}

}  // namespace
}  // namespace kelto::api
