#include "cli/internal/objects/download.h"

#include <gtest/gtest.h>

namespace kelto::objects {
namespace {

TEST(JoinPathTest, JoinsAndCleans) {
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
}  // namespace kelto::objects
