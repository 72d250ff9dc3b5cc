#include "crypto/hashes/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::hashes {
namespace {

TEST(Sha256Test, WholeAndInPiecesAlike) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hello",
       "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 10));
    EXPECT_EQ(Sha256Hex(c.data), c.want);
    Sha256 pieces;
    for (size_t i = 0; i < c.data.size(); i += 7) {
      pieces.Update(std::string_view(c.data).substr(i, 7));
    }
    EXPECT_EQ(pieces.Finish(), c.want);
  }
}

}  // namespace
}  // namespace kelto::hashes
