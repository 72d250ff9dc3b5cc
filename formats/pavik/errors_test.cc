#include "formats/pavik/errors.h"

#include <gtest/gtest.h>

namespace kelto::pavik {
namespace {

TEST(PavikErrorsTest, TextsAndIdentity) {
  struct Case {
    const errors::Error* err;
    const char* want;
  };
  const Case cases[] = {
      {&ErrObjectOutOfBounds,
       "pavik: requested offset is larger than any metadata recorded offset"},
      {&ErrTrailingMagicIsInvalid, "pavik: trailing magic value is incorrect"},
      {&ErrUnknownPavikVersion,
       "pavik: the provided pavik was created with an incompatible version of "
       "this package"},
      {&ErrClosed, "pavik: reader is already closed"},
      {&ErrDecryptionKeyNotFound,
       "pavik: the provided pavik key pack provided insufficient data to "
       "decrypt an object"},
      {&ErrUnableToReadSentinelValue,
       "pavik: unable to read encryption sentinel value"},
      {&ErrInvalidKey,
       "pavik: the provided key can't decrypt the record's encryption "
       "sentinel value"},
      {&ErrWriterClosed, "pavik: the provider writer is closed"},
      {&ErrUnknownCompressionScheme,
       "pavik: an unknown or unsupported compression scheme was requested"},
      {&ErrPayloadNotYetWritten,
       "pavik: an attempt must be made to write an object payload even if "
       "it's 0 bytes"},
      {&ErrMetadataAlreadyWritten, "pavik: metadata has already been written"},
      {&ErrWriterMustBeClosedForMetadata,
       "pavik: metadata is only available after a Writer is closed"},
      {&ErrEncryptionKeyInvalid,
       "pavik: encryption key is invalid, must be at least 32 bytes long"},
      {&ErrUnknownEncryptionScheme,
       "pavik: the requested encryption scheme is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.err->Message(), c.want);
    // Each value matches itself only.
    for (const Case& other : cases) {
      EXPECT_EQ(errors::Is(*c.err, *other.err), c.err == other.err);
    }
  }
  EXPECT_TRUE(
      errors::Is(errors::Errorf("read: {}", errors::W(ErrClosed)), ErrClosed));
  EXPECT_EQ(PavikVersion, 1);
  EXPECT_EQ(GZipLevel, 7);
  EXPECT_EQ(ZSTDLevel, 3);
}

}  // namespace
}  // namespace kelto::pavik
