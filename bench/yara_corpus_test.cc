#include "bench/yara_corpus.h"

#include <gtest/gtest.h>

#include "yara/canonical.h"
#include "yara/parser.h"
#include "yara/rule_file.h"

namespace kelto::bench {
namespace {

// The benchmark's corpus parses, and each rule's canonical text parses back
// to the same text: a broad check of the printer over varied rules.
TEST(YaraCorpusTest, ParsesAndPrintsStably) {
  auto rules = yara::ParseRules(YaraCorpus(500));
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  ASSERT_EQ(rules->size(), 500u);
  for (const yara::Rule& rule : *rules) {
    SCOPED_TRACE(rule.name);
    auto text = yara::CanonicalText(rule);
    ASSERT_TRUE(text.ok());
    auto again = yara::ParseRules(*text);
    ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << *text;
    ASSERT_EQ(again->size(), 1u);
    auto text_again = yara::CanonicalText((*again)[0]);
    ASSERT_TRUE(text_again.ok());
    EXPECT_EQ(*text_again, *text);
  }
}

// Over the same corpus, each rule printed again from its place in the file
// is the text that the whole-file parse holds.
TEST(YaraCorpusTest, IndexAgreesWithParse) {
  const std::string corpus = YaraCorpus(500);
  auto file = yara::ParseRuleFile(corpus);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto index = yara::IndexRuleFile(corpus);
  ASSERT_TRUE(index.ok()) << index.error().Message();
  ASSERT_EQ(index->rules.size(), file->pairs.size());
  for (size_t i = 0; i < file->pairs.size(); ++i) {
    SCOPED_TRACE(file->pairs[i].key);
    auto printed = yara::CanonicalRuleAt(corpus, index->rules[i]);
    ASSERT_TRUE(printed.ok()) << printed.error().Message();
    EXPECT_EQ(*printed, file->pairs[i].rule);
  }
}

}  // namespace
}  // namespace kelto::bench
