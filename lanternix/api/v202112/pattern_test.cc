/*
 * Runs the pattern compiler over tables of small programs and checks each part of the result, then
 * feeds it programs that break its rules. Programs are flat lists of opcode and operand pairs,
 * while expected operations are written as Op values, so the rewriting of capture operands is
 * visible in the tables. The last two tests cover both outcomes of MustPattern(): exit on failure
 * and the unchanged pattern on success.
 */
#include "lanternix/api/v202112/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::lanternix {
namespace {

TEST(NewPatternTest, CompilesPrograms) {
  struct Case {
    std::string name;
    std::vector<int> ops;
    std::vector<std::string> pool;
    std::vector<Op> want_ops;
    std::vector<std::string> want_vars;
    int want_stack;
    int want_tail;
  };
  // In the second program, "5, 2" captures into pool[2], "name", and is expected as {kCapture, 0}
  // because it is the first variable. In the tail program the depth goes 1, 2, 3, then 1 after the
  // join and 0 after the capture; the two pushes after kPushM give the tail of 2.
  const Case cases[] = {
      {"literal segments",
       {2, 0, 2, 1},
       {"v202112", "assets"},
       {{OpCode::kLitPush, 0}, {OpCode::kLitPush, 1}},
       {},
       2,
       0},
      {"variable over a literal and a segment",
       {2, 0, 2, 1, 1, 0, 4, 2, 5, 2},
       {"v202112", "tags", "name"},
       {{OpCode::kLitPush, 0},
        {OpCode::kLitPush, 1},
        {OpCode::kPush, 0},
        {OpCode::kConcatN, 2},
        {OpCode::kCapture, 0}},
       {"name"},
       3,
       0},
      {"literal then a variable over one segment",
       {2, 0, 2, 1, 1, 0, 4, 1, 5, 2},
       {"v202112", "opinions", "object_id"},
       {{OpCode::kLitPush, 0},
        {OpCode::kLitPush, 1},
        {OpCode::kPush, 0},
        {OpCode::kConcatN, 1},
        {OpCode::kCapture, 0}},
       {"object_id"},
       3,
       0},
      {"no-ops are dropped",
       {0, 0, 2, 0, 0, 7},
       {"v202112"},
       {{OpCode::kLitPush, 0}},
       {},
       1,
       0},
      {"segments after a push of the rest count as the tail",
       {3, 0, 2, 0, 1, 0, 4, 3, 5, 1},
       {"x", "path"},
       {{OpCode::kPushM, 0},
        {OpCode::kLitPush, 0},
        {OpCode::kPush, 0},
        {OpCode::kConcatN, 3},
        {OpCode::kCapture, 0}},
       {"path"},
       3,
       2},
      {"the empty program", {}, {}, {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is passed by value, so c.pool is still intact for the comparison below.
    auto got = NewPattern(1, c.ops, c.pool, "", {});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ops, c.want_ops);
    EXPECT_EQ(got->pool, c.pool);
    EXPECT_EQ(got->vars, c.want_vars);
    EXPECT_EQ(got->stack_size, c.want_stack);
    EXPECT_EQ(got->tail_len, c.want_tail);
    EXPECT_EQ(got->verb, "");
    EXPECT_TRUE(got->assume_colon_verb);
  }
}

TEST(NewPatternTest, RefusesBrokenPrograms) {
  struct Case {
    std::string name;
    int version;
    std::vector<int> ops;
  };
  // Three entries, so 3 is the smallest index past the end.
  const std::vector<std::string> pool = {"v202112", "tags", "name"};
  // Operands are otherwise valid, so that the named rule is the one that fails: "5, 2" uses a good
  // pool index and fails only because nothing was pushed, and "1, 0, 4, 2" joins two entries at
  // depth 1.
  const Case cases[] = {
      {"version 0", 0, {2, 0}},
      {"version 2", 2, {2, 0}},
      {"odd length", 1, {2, 0, 2}},
      {"literal index past the pool", 1, {2, 3}},
      {"negative literal index", 1, {2, -1}},
      {"variable index past the pool", 1, {1, 0, 5, 3}},
      {"negative variable index", 1, {1, 0, 5, -1}},
      {"push of the rest twice", 1, {3, 0, 3, 0}},
      {"join count zero", 1, {1, 0, 4, 0}},
      {"negative join count", 1, {1, 0, 4, -2}},
      {"join of more than the stack", 1, {1, 0, 4, 2}},
      {"capture from an empty stack", 1, {5, 2}},
      {"opcode above 5", 1, {6, 0}},
      {"negative opcode", 1, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewPattern(c.version, c.ops, pool, "", {});
    ASSERT_FALSE(got.ok());
    // The specific reason goes only to the log, so every row expects the same error and the trace
    // tells the cases apart.
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidPattern()));
    EXPECT_EQ(got.error().Message(), "invalid pattern");
  }
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
// The pattern is matched against standard error, with digits standing for the changing timestamp.
TEST(MustPatternDeathTest, BrokenProgramEndsTheProcessWithTheFatalLine) {
  EXPECT_EXIT(
      MustPattern(NewPattern(1, std::vector<int>{2, 0, 2}, {"v202112"}, "")),
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FATAL: Pattern "
      "initialization failed: invalid pattern\n$");
}

// The temporary vector lives until the end of the full expression, and the pattern holds its own
// copy of the operations, so `p` stays valid afterwards.
TEST(MustPatternTest, PassesACompiledPatternOn) {
  Pattern p =
      MustPattern(NewPattern(1, std::vector<int>{2, 0}, {"v202112"}, "", {}));
  EXPECT_EQ(p.ops, (std::vector<Op>{{OpCode::kLitPush, 0}}));
}

}  // namespace
}  // namespace kelto::lanternix
