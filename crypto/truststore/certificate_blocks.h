// The certificate blocks of a PEM text, as the trust store reads them from
// bundle files and certificate directories.
//
// Internal to the trust store; its tests use it to check the block finding
// on its own.
#ifndef KELTO_CRYPTO_TRUSTSTORE_CERTIFICATE_BLOCKS_H_
#define KELTO_CRYPTO_TRUSTSTORE_CERTIFICATE_BLOCKS_H_

#include <cstddef>
#include <string_view>

namespace kelto::truststore::internal {

// Calls `f` with each "CERTIFICATE" block of `pem`, from its BEGIN line to
// the end of its END line without a line end. Keys, other blocks, text
// between blocks and a last block without its END line are passed over.
template <typename F>
void ForEachCertificate(std::string_view pem, F f) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    f(pem.substr(pos, end - pos));
    pos = end;
  }
}

}  // namespace kelto::truststore::internal

#endif  // KELTO_CRYPTO_TRUSTSTORE_CERTIFICATE_BLOCKS_H_
