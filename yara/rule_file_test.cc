#include "yara/rule_file.h"

#include <gtest/gtest.h>

#include "yara/parser.h"

namespace kelto::yara {
namespace {

TEST(ParseRuleFileTest, KeepsPlainRulesAndSkipsPrivateAndGlobal) {
  auto file = ParseRuleFile(R"(
import "pe"
rule one : t { strings: $a = "x" wide ascii condition: $a and pe.is_pe }
private rule hidden { condition: true }
global rule everywhere { condition: true }
global private rule both { condition: true }
rule two { condition: false }
)");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  ASSERT_EQ(file->pairs.size(), 2u);
  EXPECT_EQ(file->pairs[0].key, "one");
  EXPECT_EQ(file->pairs[0].rule,
            "rule one : t {\n  strings:\n    $a = \"x\" ascii wide\n"
            "  condition:\n    $a and pe.is_pe\n}\n");
  EXPECT_EQ(file->pairs[1].key, "two");
  EXPECT_EQ(file->pairs[1].rule, "rule two {\n  condition:\n    false\n}\n");

  struct Want {
    const char* key;
    const char* err;
  };
  const Want want[] = {
      {"hidden", "skipping rule \"hidden\" as private rules aren't supported"},
      {"everywhere",
       "skipping rule \"everywhere\" as global rules aren't supported"},
      {"both", "skipping rule \"both\" as private rules aren't supported"},
  };
  ASSERT_EQ(file->errors.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(file->errors[i].file_name, "");
    EXPECT_EQ(file->errors[i].key, want[i].key);
    EXPECT_EQ(file->errors[i].err.Message(), want[i].err);
  }
}

TEST(ParseRuleFileTest, NothingButImportsAndComments) {
  auto file = ParseRuleFile("import \"pe\"\n// only a comment\n");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->pairs.empty());
  EXPECT_TRUE(file->errors.empty());
}

TEST(ParseRuleFileTest, ParseErrorYieldsNoRule) {
  auto file = ParseRuleFile("rule good { condition: true }\nrule bad {\n}\n");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "error parsing rules: line 3: expected \"condition\", found \"}\"");
}

}  // namespace
}  // namespace kelto::yara
