/*
 * Checks how command-line flags are parsed and how the kelto binary is chosen, each with a table
 * of cases run in one loop. Each parsing case gets fresh targets and a fresh parser, so nothing
 * carries over to the next. The return value, the free arguments and the stored values are all
 * compared, because a parse that fails still stores the flags it understood and hands back the
 * rest.
 */
#include "bench/common/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::bench {
namespace {

// The defaults differ from every value the cases expect a flag to store, so an untouched field can
// be told from a written one. A case names only the fields it expects to change.
struct Values {
  int n = -1;
  int count = 5;
  size_t size = 9;
  std::vector<std::string> list;
};

TEST(FlagsTest, Parse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> free;
    Values want;
  } cases[] = {
      {"nothing given", {}, true, {}, {}},
      {"each flag takes the argument after it",
       {"--n", "7", "--count", "3", "--size", "12", "--list", "a", "--list",
        "b"},
       true,
       {},
       {.n = 7, .count = 3, .size = 12, .list = {"a", "b"}}},
      {"the last of a repeated flag wins",
       {"--n", "1", "--n", "2"},
       true,
       {},
       {.n = 2}},
      {"a count below 1 gives 1", {"--count", "0"}, true, {}, {.count = 1}},
      {"a negative count gives 1", {"--count", "-4"}, true, {}, {.count = 1}},
      {"a number that does not parse is 0", {"--n", "x"}, true, {}, {.n = 0}},
      {"a negative size wraps around",
       {"--size", "-1"},
       true,
       {},
       {.size = SIZE_MAX}},
      {"free arguments kept in order",
       {"a", "--n", "1", "-b", "c"},
       true,
       {"a", "-b", "c"},
       {.n = 1}},
      {"a value that looks like a flag is still the value",
       {"--n", "--count"},
       true,
       {},
       {.n = 0}},
      {"a flag that is not declared",
       {"--other", "k", "--n", "3"},
       false,
       {"--other", "k"},
       {.n = 3}},
      {"a declared flag with nothing after it",
       {"k", "--n"},
       false,
       {"k", "--n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values got;
    Flags flags;
    flags.Int("--n", &got.n);
    flags.Count("--count", &got.count);
    flags.Size("--size", &got.size);
    flags.Add("--list", [&](const char* v) { got.list.emplace_back(v); });
    // Parse gets an argv as main does, with the program name first; "bench" must not turn up among
    // the free arguments.
    std::vector<std::string> args = {"bench"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change after this.
    for (std::string& a : args) argv.push_back(a.data());
    std::vector<std::string> free;
    EXPECT_EQ(flags.Parse(static_cast<int>(argv.size()), argv.data(), &free),
              c.ok);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(got.n, c.want.n);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.list, c.want.list);
  }
}

TEST(FlagsTest, KeltoBinary) {
  struct Case {
    const char* name;
    const char* env;  // KELTO_BINARY, nullptr for unset
    std::vector<std::string> free;
    std::string want;
  } cases[] = {
      {"the last free argument", "/env/kelto", {"/a", "/b"}, "/b"},
      {"else the variable", "/env/kelto", {}, "/env/kelto"},
      {"neither", nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or unset in every case, so that neither the caller's environment nor the case before
    // decides the result.
    if (c.env != nullptr) {
      setenv("KELTO_BINARY", c.env, 1);
    } else {
      unsetenv("KELTO_BINARY");
    }
    EXPECT_EQ(KeltoBinary(c.free), c.want);
  }
  unsetenv("KELTO_BINARY");
}

}  // namespace
}  // namespace kelto::bench
