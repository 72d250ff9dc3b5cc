/*
 * Checks that W keeps a cause reachable while a plain argument leaves only its text, that equal
 * texts do not make equal errors, and that the Result macros pass on values and errors.
 */
#include "base/errors/error.h"

#include <gtest/gtest.h>

namespace kelto::errors {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error sentinel = New("boom");
  Error wrapped = Errorf("os.Open({}): {}", "\"/p\"", W(sentinel));
  EXPECT_EQ(wrapped.Message(), "os.Open(\"/p\"): boom");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_EQ(Unwrap(wrapped), sentinel);

  Error printed = Errorf("step: {}", sentinel);
  EXPECT_EQ(printed.Message(), "step: boom");
  EXPECT_FALSE(Is(printed, sentinel));
}

TEST(ErrorTest, SentinelsAreDistinctByIdentity) {
  Error a = New("same");
  Error b = New("same");
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
  EXPECT_TRUE(OK().ok());
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd: {}", n);
  return n / 2;
}

Result<int> Quarter(int n) {
  // The macro names its variable after the line number, so two uses in one scope must stay on
  // separate lines.
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, ResultMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and halving 3 fails.
  EXPECT_EQ(Quarter(6).error().Message(), "odd: 3");
}

}  // namespace
}  // namespace kelto::errors
