// The error values and constants of the pavik container format. The
// readers and writers that return them are not part of this program; the
// values exist so that they can be recognised by identity.
#ifndef KELTO_FORMATS_PAVIK_ERRORS_H_
#define KELTO_FORMATS_PAVIK_ERRORS_H_

#include "base/errors/error.h"

namespace kelto::pavik {

inline constexpr int PavikVersion = 1;
inline constexpr int GZipLevel = 7;
inline constexpr int ZSTDLevel = 3;

extern const errors::Error ErrObjectOutOfBounds;
extern const errors::Error ErrTrailingMagicIsInvalid;
extern const errors::Error ErrUnknownPavikVersion;
extern const errors::Error ErrClosed;
extern const errors::Error ErrDecryptionKeyNotFound;
extern const errors::Error ErrUnableToReadSentinelValue;
extern const errors::Error ErrInvalidKey;
extern const errors::Error ErrWriterClosed;
extern const errors::Error ErrUnknownCompressionScheme;
extern const errors::Error ErrPayloadNotYetWritten;
extern const errors::Error ErrMetadataAlreadyWritten;
extern const errors::Error ErrWriterMustBeClosedForMetadata;
extern const errors::Error ErrEncryptionKeyInvalid;
extern const errors::Error ErrUnknownEncryptionScheme;

}  // namespace kelto::pavik

#endif  // KELTO_FORMATS_PAVIK_ERRORS_H_
