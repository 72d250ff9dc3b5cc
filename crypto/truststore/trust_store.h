// The certificates this machine trusts, as one PEM text.
//
// The gRPC connections and the HTTPS uploads both check servers against
// these roots, so that a private certificate authority that works for one
// works for the other. The variables are those of the usual TLS libraries:
// SSL_CERT_FILE names the bundle file to use instead of the system's, and
// SSL_CERT_DIR lists (separated by colons) directories whose files add
// their certificates.
#ifndef KELTO_CRYPTO_TRUSTSTORE_TRUST_STORE_H_
#define KELTO_CRYPTO_TRUSTSTORE_TRUST_STORE_H_

#include <string>

#include "base/errors/error.h"

namespace kelto::truststore {

// The trusted certificates: the file SSL_CERT_FILE names (else the first
// of the system's bundle files that exists and is not empty), then each
// further certificate found in the regular files of the SSL_CERT_DIR
// directories, in name order (one already taken is not repeated). A file of
// more than file::kMaxReadFileSize bytes is not read: the bundle file fails
// with "read <path>: larger than 16 MiB", a directory's file is passed over.
// Fails with the first reading error, or "no trusted certificates found",
// when none of them gives any certificate.
errors::Result<std::string> SystemCertPool();

}  // namespace kelto::truststore

#endif  // KELTO_CRYPTO_TRUSTSTORE_TRUST_STORE_H_
