#include "formats/pavik/record/errors.h"

#include <gtest/gtest.h>

namespace kelto::pavik::record {
namespace {

TEST(RecordErrorsTest, TextsAndIdentity) {
  struct Case {
    const errors::Error* err;
    const char* want;
  };
  const Case cases[] = {
      {&ErrNotAnIOSeeker, "record: reader does not implement io.Seeker"},
      {&ErrNoLastRecord, "record: no last record exists"},
      {&ErrBlockAppearsZeroed, "record: block appears to be zeroed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.err->Message(), c.want);
    for (const Case& other : cases) {
      EXPECT_EQ(errors::Is(*c.err, *other.err), c.err == other.err);
    }
  }
  EXPECT_EQ(kBlockSize, 2097152);
  EXPECT_EQ(kBlockSizeMask, 2097151);
  EXPECT_EQ(kHeaderSize, 8);
  EXPECT_EQ(kFullChunkType + kFirstChunkType + kMiddleChunkType, 6);
  EXPECT_EQ(kLastChunkType, 4);
}

}  // namespace
}  // namespace kelto::pavik::record
