// The error values of the digest stream (hashers chosen by name, at most
// one of each kind). Only the values exist in this program.
#ifndef KELTO_CRYPTO_HASHES_HASHIO_ERRORS_H_
#define KELTO_CRYPTO_HASHES_HASHIO_ERRORS_H_

#include "base/errors/error.h"

namespace kelto::hashio {

extern const errors::Error ErrNoSuchHasher;
extern const errors::Error ErrDuplicateHashersSpecified;

}  // namespace kelto::hashio

#endif  // KELTO_CRYPTO_HASHES_HASHIO_ERRORS_H_
