#include "bench/yara_corpus.h"

#include <gtest/gtest.h>

#include "yara/canonical.h"
#include "yara/parser.h"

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

}  // namespace
}  // namespace kelto::bench
