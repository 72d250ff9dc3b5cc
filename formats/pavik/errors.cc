#include "formats/pavik/errors.h"

namespace kelto::pavik {

const errors::Error ErrObjectOutOfBounds = errors::New(
    "pavik: requested offset is larger than any metadata recorded offset");
const errors::Error ErrTrailingMagicIsInvalid =
    errors::New("pavik: trailing magic value is incorrect");
const errors::Error ErrUnknownPavikVersion = errors::New(
    "pavik: the provided pavik was created with an incompatible "
    "version of this package");
const errors::Error ErrClosed = errors::New("pavik: reader is already closed");
const errors::Error ErrDecryptionKeyNotFound = errors::New(
    "pavik: the provided pavik key pack provided insufficient "
    "data to decrypt an object");
const errors::Error ErrUnableToReadSentinelValue =
    errors::New("pavik: unable to read encryption sentinel value");
const errors::Error ErrInvalidKey = errors::New(
    "pavik: the provided key can't decrypt the record's encryption sentinel "
    "value");
const errors::Error ErrWriterClosed =
    errors::New("pavik: the provider writer is closed");
const errors::Error ErrUnknownCompressionScheme = errors::New(
    "pavik: an unknown or unsupported compression scheme was requested");
const errors::Error ErrPayloadNotYetWritten = errors::New(
    "pavik: an attempt must be made to write an object payload "
    "even if it's 0 bytes");
const errors::Error ErrMetadataAlreadyWritten =
    errors::New("pavik: metadata has already been written");
const errors::Error ErrWriterMustBeClosedForMetadata =
    errors::New("pavik: metadata is only available after a Writer is closed");
const errors::Error ErrEncryptionKeyInvalid = errors::New(
    "pavik: encryption key is invalid, must be at least 32 bytes long");
const errors::Error ErrUnknownEncryptionScheme =
    errors::New("pavik: the requested encryption scheme is unknown");

}  // namespace kelto::pavik
