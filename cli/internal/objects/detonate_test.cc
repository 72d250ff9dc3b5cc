/*
 * Checks JoinErrors directly, with no frontend: an empty list is success, one and two errors give
 * the singular and plural texts, and both parts stay findable through errors::Is.
 */
#include "cli/internal/objects/detonate.h"

#include <gtest/gtest.h>

namespace kelto::objects {
namespace {

TEST(JoinErrorsTest, TextsAndIdentity) {
  errors::Error a = errors::New("first");
  errors::Error b = errors::New("second");
  EXPECT_TRUE(JoinErrors({}).ok());
  EXPECT_EQ(JoinErrors({a}).Message(), "1 error occurred:\n\t* first\n\n");
  errors::Error both = JoinErrors({a, b});
  EXPECT_EQ(both.Message(), "2 errors occurred:\n\t* first\n\t* second\n\n");
  EXPECT_TRUE(errors::Is(both, a));
  EXPECT_TRUE(errors::Is(both, b));
}

}  // namespace
}  // namespace kelto::objects
