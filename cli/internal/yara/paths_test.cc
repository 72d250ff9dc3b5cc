/*
 * Checks the lexical path rules on plain strings, with no files involved.
 */
#include "cli/internal/yara/paths.h"

#include <gtest/gtest.h>

namespace kelto::cli::yara {
namespace {

TEST(PathsTest, CleanAndJoin) {
  struct Case {
    std::string dir, name, want;
  };
  // In "a//b/../c/" the double slash collapses and "b" goes with its "..", leaving "a/c" to join
  // with "d". A leading ".." has nothing to cancel and stays.
  const Case cases[] = {
      {"", "", ""},          {"a", "", "a"},
      {"", "b", "b"},        {"a/", "b", "a/b"},
      {"./a/.", "b", "a/b"}, {"a//b/../c/", "d", "a/c/d"},
      {"/", "..", "/"},      {"..", "x", "../x"},
      {"a/..", "", "."},     {"/out/", "r.yara", "/out/r.yara"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(PathsTest, PlainFileNames) {
  EXPECT_TRUE(IsPlainFileName("rule_1"));
  EXPECT_TRUE(IsPlainFileName("..rule"));
  for (std::string bad : {"", ".", "..", "a/b", "/", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsPlainFileName(bad));
  }
  // The explicit length 3 keeps the NUL; without it the string would end at "a", a plain name.
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace kelto::cli::yara
