#include "testing/rawh2/raw_h2_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelto::rawh2 {
namespace {

// Where the source tree is not named, or not where it is said to be, the
// server cannot run, and the tests that need it are told why (and skip)
// instead of failing on a server that did not start.
TEST(RawH2ServerTest, MissingScriptMakesTheServerUnavailable) {
  const char* set = std::getenv("KELTO_SOURCE_DIR");
  const std::optional<std::string> saved =
      set == nullptr ? std::nullopt : std::optional<std::string>(set);
  const struct {
    std::optional<std::string> source_dir;
    std::string script;
  } cases[] = {
      {"/nonexistent", "/nonexistent/testing/rawh2/raw_h2_server.py"},
      // The tests run in the build tree, which holds no script.
      {std::nullopt, "./testing/rawh2/raw_h2_server.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (c.source_dir) {
      setenv("KELTO_SOURCE_DIR", c.source_dir->c_str(), 1);
    } else {
      unsetenv("KELTO_SOURCE_DIR");
    }
    errors::Error why = Unavailable();
    EXPECT_EQ(why.Message(),
              "access " + c.script + ": no such file or directory");
  }
  if (saved) {
    setenv("KELTO_SOURCE_DIR", saved->c_str(), 1);
  } else {
    unsetenv("KELTO_SOURCE_DIR");
  }
}

}  // namespace
}  // namespace kelto::rawh2
