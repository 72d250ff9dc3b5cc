/*
 * Pins down the duration syntax, the typed access to a flag set and the exact layout of the help
 * table. Error messages are compared in full, so a change of wording in flag.cc shows up here.
 */
#include "cli/internal/framework/flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelto::cli::framework {
namespace {

using std::chrono::nanoseconds;

// Covers sums of units, fractions, signs and each kind of error. The row with 9999999999 hours has
// digits that fit in 64 bits, so it reaches the check made when the unit is applied.
TEST(ParseDurationTest, Table) {
  using namespace std::chrono_literals;
  // An empty `err` marks input that must parse; otherwise `want` is not looked at.
  struct Case {
    std::string input;
    nanoseconds want;
    std::string err;
  };
  const Case cases[] = {
      {"0", 0ns, ""},
      {"10m", 10min, ""},
      {"1.5s", 1500ms, ""},
      {"1h2m3s", 1h + 2min + 3s, ""},
      {"750ms", 750ms, ""},
      {"-2s", -2s, ""},
      {".5us", 500ns, ""},
      {"3\xc2\xb5s", 3us, ""},
      {"", 0ns, "invalid duration \"\""},
      {"1", 0ns, "missing unit in duration \"1\""},
      {"1x", 0ns, "unknown unit \"x\" in duration \"1x\""},
      {"s", 0ns, "invalid duration \"s\""},
      {".s", 0ns, "invalid duration \".s\""},
      {"9999999999h", 0ns, "invalid duration \"9999999999h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    errors::Result<nanoseconds> got = ParseDuration(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->count(), c.want.count());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Follows one flag from its default through a Set, and checks that the default text survives the
// change.
TEST(FlagSetTest, TypedReadsAndErrors) {
  FlagSet set;
  set.String("name", "n", "def", "a name");
  set.Int("count", "", 3, "a count");
  set.Duration("timeout", "", std::chrono::minutes(10), "a timeout");

  EXPECT_EQ(*set.GetString("name"), "def");
  EXPECT_FALSE(set.Changed("name"));
  ASSERT_TRUE(set.Set("name", "x").ok());
  EXPECT_EQ(*set.GetString("name"), "x");
  EXPECT_TRUE(set.Changed("name"));
  EXPECT_EQ(set.Lookup("name")->DefaultString(), "def");
  EXPECT_EQ(set.Lookup("timeout")->DefaultString(), "10m0s");
  EXPECT_EQ(set.LookupShort("n"), set.Lookup("name"));

  errors::Result<std::string> missing = set.GetString("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "flag accessed but not defined: nope");
  errors::Result<bool> wrong = set.GetBool("count");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(),
            "trying to get bool value of flag of type int");
  // "count" was registered with Int, so even the getter with the same C++ type must refuse it.
  errors::Result<int64_t> wrong64 = set.GetInt64("count");
  ASSERT_FALSE(wrong64.ok());
  EXPECT_EQ(wrong64.error().Message(),
            "trying to get int64 value of flag of type int");
}

// The flags are registered out of order to show that SortedFlags decides the order of the lines.
// "config_file" has the longest head, 26 characters, which puts every usage 29 columns in.
TEST(FlagUsagesTest, AlignsAndShowsDefaults) {
  FlagSet set;
  set.String("config_file", "", "", "config file to use");
  set.Int("parallel", "p", 8, "number of workers");
  set.Bool("insecure", "", false, "skip verification");
  set.Bool("store", "", true, "store names");
  set.String("format", "", "raw", "format of the file");
  set.String("type", "", "yaml", "configuration `kind`");
  // Shows two rules at once: the type appears as "int", and a zero default is not mentioned.
  set.Int64("max_size", "", 0, "limit");
  // The line break checks the indent of the second line, and that the default follows the last
  // line.
  set.Duration("timeout", "", std::chrono::minutes(10), "per file\nsecond");
  std::vector<const Flag*> flags;
  // Copied one by one because a vector of Flag* does not convert to a vector of const Flag*.
  for (const Flag* f : set.SortedFlags()) flags.push_back(f);
  EXPECT_EQ(FlagUsages(flags),
            "      --config_file string   config file to use\n"
            "      --format string        format of the file (default "
            "\"raw\")\n"
            "      --insecure             skip verification\n"
            "      --max_size int         limit\n"
            "  -p, --parallel int         number of workers (default 8)\n"
            "      --store                store names (default true)\n"
            "      --timeout duration     per file\n"
            "                             second (default 10m0s)\n"
            "      --type kind            configuration kind (default "
            "\"yaml\")\n");
}

}  // namespace
}  // namespace kelto::cli::framework
