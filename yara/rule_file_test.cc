/*
 * Runs rule texts through ParseRuleFile, IndexRuleFile and CanonicalRuleAt and compares names,
 * canonical texts and error messages literally, so a change of wording or layout in the printer,
 * the parser or the skip records shows up here. The parse serves as the reference: the index has
 * to yield the same keys, skip records and failure, and a span taken from the index has to print
 * to the text the parse kept. Spans made by hand then cover places that do not hold exactly one
 * rule.
 */
#include "yara/rule_file.h"

#include <gtest/gtest.h>

#include "yara/parser.h"

namespace kelto::yara {
namespace {

// The source writes "wide ascii" and the expected text has "ascii wide": modifiers print in a
// fixed order, not in source order. The import belongs to no rule's text.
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
  // "both" is reported as private because VisitRuleFile tests is_private before is_global and
  // records a rule once.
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
  const char* text = "rule good { condition: true }\nrule bad {\n}\n";
  auto file = ParseRuleFile(text);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(),
            "error parsing rules: line 3: expected \"condition\", found \"}\"");
  auto index = IndexRuleFile(text);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().Message(), file.error().Message());
}

// The index keeps the same rules and records as the parse, and each rule
// printed again from its place is the text the parse holds.
TEST(ParseRuleFileTest, IndexAgreesWithParse) {
  // Braces inside a comment, a meta text, a hex string, a regular expression and a text literal
  // would mislead a span found by counting braces. Rules two and three touch, so one span ends
  // where the next begins, and four ends at text.size(), the largest end CanonicalRuleAt accepts.
  const std::string text =
      "import \"pe\"\n"
      "/* a { comment } before */ rule one : t { meta: a = \"}\" strings: $h = "
      "{ 4D ( 5A | 00 ) [1-2] ?? } $r = /}/ condition: $h and $r } // after\n"
      "private rule hidden { condition: true }\n"
      "global\nrule everywhere { condition: true }\n"
      "rule two{condition:\"}\" == \"x\"}rule three { condition: 1.5 > "
      "0.0000001 }"
      "\nrule\n\n  four\n{\n condition :\n  false\n}";
  auto file = ParseRuleFile(text);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto index = IndexRuleFile(text);
  ASSERT_TRUE(index.ok()) << index.error().Message();
  ASSERT_EQ(index->rules.size(), file->pairs.size());
  ASSERT_EQ(index->rules.size(), 4u);
  for (size_t i = 0; i < file->pairs.size(); ++i) {
    SCOPED_TRACE(file->pairs[i].key);
    EXPECT_EQ(index->rules[i].key, file->pairs[i].key);
    auto printed = CanonicalRuleAt(text, index->rules[i]);
    ASSERT_TRUE(printed.ok()) << printed.error().Message();
    EXPECT_EQ(*printed, file->pairs[i].rule);
  }
  ASSERT_EQ(index->errors.size(), file->errors.size());
  for (size_t i = 0; i < file->errors.size(); ++i) {
    EXPECT_EQ(index->errors[i].key, file->errors[i].key);
    EXPECT_EQ(index->errors[i].err.Message(), file->errors[i].err.Message());
  }
}

TEST(ParseRuleFileTest, CanonicalRuleAtAPlaceWithoutOneRule) {
  const std::string text =
      "rule a { condition: true } rule b { condition: true }";
  struct Case {
    const char* name;
    RuleSpan span;
    const char* want;
  };
  // The reversed span must be refused before the subtraction, since 4 - 5 wraps around in size_t.
  // Bytes 0 to 10 are "rule a { c", which stops inside the rule.
  const Case cases[] = {
      {"past the end",
       {"a", 0, text.size() + 1},
       "rule \"a\": no such place in the text"},
      {"reversed", {"a", 5, 4}, "rule \"a\": no such place in the text"},
      {"two rules",
       {"a", 0, text.size()},
       "rule \"a\": more than one rule in its place"},
      {"nothing", {"a", 0, 0}, "rule \"a\": no rule in its place"},
      {"half a rule", {"a", 0, 10}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto printed = CanonicalRuleAt(text, c.span);
    ASSERT_FALSE(printed.ok());
    // An empty want checks only that the call fails, leaving the message open.
    if (*c.want != '\0') {
      EXPECT_EQ(printed.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::yara
