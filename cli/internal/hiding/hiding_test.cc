/*
 * Runs HideFile on real files in a temporary directory named after the process id, so that
 * parallel runs keep apart. The steps build on each other: the file hidden first is looked for
 * again inside its renamed parent.
 */
#include "cli/internal/hiding/hiding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelto::cli::hiding {
namespace {

namespace fs = std::filesystem;

TEST(HideFileTest, RenamesOnlyUnhiddenNames) {
  fs::path dir =
      fs::temp_directory_path() / ("hiding_test_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, which could upset the
  // existence checks.
  fs::remove_all(dir);
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "b" / "notes") << "x";
  std::ofstream(dir / "a" / "b" / ".kept") << "x";

  ASSERT_TRUE(HideFile((dir / "a" / "b" / "notes").string()).ok());
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / ".notes"));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "notes"));

  ASSERT_TRUE(HideFile((dir / "a" / "b" / ".kept").string()).ok());
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / ".kept"));

  // A trailing separator is ignored.
  ASSERT_TRUE(HideFile((dir / "a" / "b").string() + "/").ok());
  EXPECT_TRUE(fs::exists(dir / "a" / ".b" / ".notes"));

  std::string missing = (dir / "missing").string();
  // Both paths must appear in the message, the hidden name second.
  errors::Error err = HideFile(missing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "rename " + missing + " " +
                               (dir / ".missing").string() +
                               ": no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelto::cli::hiding
