/*
 * Checks the text of operating system errors, and that their errno and path can still be found
 * once another message is put around them.
 */
#include "base/errors/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelto::errors {
namespace {

TEST(OsErrorTest, Texts) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"not found", OsError("open", "/p", ENOENT),
       "open /p: no such file or directory"},
      {"permission", OsError("mkdir", "/root/x", EACCES),
       "mkdir /root/x: permission denied"},
      {"exists", OsError("open", "/tmp/x", EEXIST), "open /tmp/x: file exists"},
      {"two paths", OsError2("rename", "/a", "/b", EXDEV),
       "rename /a /b: invalid cross-device link"},
      {"bare", Errno(ENOTDIR), "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

TEST(OsErrorTest, ClassifiesThroughWrapping) {
  // W is what keeps the cause reachable: its text fills the {}, and ErrnoOf still gets ENOENT from
  // behind the prefix.
  Error err = Errorf("reading config: {}", W(OsError("open", "/p", ENOENT)));
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(IsExist(err));
  // EPERM has another number than the EACCES printed above, yet must count as a permission error
  // too.
  EXPECT_TRUE(IsPermission(OsError("open", "/p", EPERM)));
  // Printed with {} only, the cause is text and no longer classified.
  EXPECT_FALSE(IsNotExist(Errorf("x: {}", OsError("open", "/p", ENOENT))));
  ASSERT_NE(As<PathError>(err), nullptr);
  EXPECT_EQ(As<PathError>(err)->path(), "/p");
}

}  // namespace
}  // namespace kelto::errors
