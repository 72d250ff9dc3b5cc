/*
 * Checks that the two errors keep their texts, stay distinct and are still recognised when
 * wrapped.
 */
#include "crypto/hashes/hashio/errors.h"

#include <gtest/gtest.h>

namespace kelto::hashio {
namespace {

TEST(HashioErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(ErrNoSuchHasher.Message(),
            "hashio: There is no hasher with the specified name");
  EXPECT_EQ(ErrDuplicateHashersSpecified.Message(),
            "hashio: Only one hashes.Hasher of each type is permissible");
  EXPECT_FALSE(errors::Is(ErrNoSuchHasher, ErrDuplicateHashersSpecified));
  // The message now starts with "x: ", so comparing whole texts would miss the match.
  EXPECT_TRUE(errors::Is(errors::Errorf("x: {}", errors::W(ErrNoSuchHasher)),
                         ErrNoSuchHasher));
}

}  // namespace
}  // namespace kelto::hashio
