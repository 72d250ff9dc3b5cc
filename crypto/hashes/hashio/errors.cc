/*
 * Defines the two error values that callers can compare against instead of matching message text.
 */
#include "crypto/hashes/hashio/errors.h"

namespace kelto::hashio {

const errors::Error ErrNoSuchHasher =
    errors::New("hashio: There is no hasher with the specified name");
const errors::Error ErrDuplicateHashersSpecified =
    errors::New("hashio: Only one hashes.Hasher of each type is permissible");

}  // namespace kelto::hashio
