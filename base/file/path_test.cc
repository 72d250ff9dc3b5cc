/*
 * Checks the lexical path functions with tables of inputs, from empty parts and doubled slashes to
 * ".." at the root.
 */
#include "base/file/path.h"

#include <gtest/gtest.h>

namespace kelto::file {
namespace {

TEST(PathsTest, CleanAndJoin) {
  struct Case {
    std::string dir, name, want;
  };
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
  // Joining two empty parts gives "", so the "." for an empty path needs a direct call.
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(PathsTest, PlainFileNames) {
  EXPECT_TRUE(IsPlainFileName("rule_1"));
  // Only the whole name ".." is refused, not a name that begins with it.
  EXPECT_TRUE(IsPlainFileName("..rule"));
  for (std::string bad : {"", ".", "..", "a/b", "/", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsPlainFileName(bad));
  }
  // The length 3 keeps the NUL in the string; without it the name would end at "a" and pass.
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
}

TEST(JoinPathTest, JoinsAndCleans) {
  // "t" with "../.." is cleaned as "t/../..": the first ".." removes "t", the second has nothing
  // to cancel and stays.
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"/t", "abc", "/t/abc"},
      {"/t/", "abc", "/t/abc"},
      {"t//sub/", "abc", "t/sub/abc"},
      {"/t", "", "/t"},
      {"/t", ".", "/t"},
      {"/t", "..", "/"},
      {"/", "..", "/"},
      {"t", "../..", ".."},
      {".", "x", "x"},
      {"./t/.", "a/../b", "t/b"},
      {"", "x", "x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

}  // namespace
}  // namespace kelto::file
