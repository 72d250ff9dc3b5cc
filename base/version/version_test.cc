/*
 * Checks the default build texts and the counter that version.cc registers during initialization.
 * No test here registers it first; finding it in the default registry is itself part of the check.
 */
#include "base/version/version.h"

#include <gtest/gtest.h>

#include "base/version/metrics.h"

namespace kelto::version {
namespace {

TEST(VersionTest, TextsDefaultToRedacted) {
  // The test build sets no texts, unless KELTO_VERSION was configured.
  for (std::string_view text : {BuildEmbedLabel(), BuildHost(), BuildUser()}) {
    EXPECT_EQ(text, "redacted");
  }
  EXPECT_FALSE(Version().empty());
}

TEST(VersionTest, BuildCountedOnce) {
  auto counter = metrics::DefaultRegistry().Find("base_version");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->opts().help,
            "A counter for that emits build information about the running "
            "binary.");
  EXPECT_EQ(counter->labels(), (std::vector<std::string>{
                                   "version", "embed_label", "host", "user"}));
  // The key lists the values in label order. A different combination would read as 0, so this also
  // confirms the recorded texts.
  EXPECT_EQ(counter->Value(
                {std::string(Version()), "redacted", "redacted", "redacted"}),
            1u);
  // A second family of that name is refused.
  auto again = std::make_shared<metrics::CounterVec>(
      metrics::CounterOpts{"base", "", "version", "x"},
      std::vector<std::string>{});
  // Only the full name decides: other help text and an empty label list do not make the family
  // distinct.
  EXPECT_FALSE(metrics::DefaultRegistry().Register(again).ok());
}

}  // namespace
}  // namespace kelto::version
