// The client certificate and key for SChannel, from PEM files as on
// Linux: the certificate from the certificate file, its RSA key (PKCS#8
// "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY", unencrypted) from the key
// file or, without one, from the certificate file. SChannel finds a key
// only in a key container, so the key is imported into a new container of
// its own, named for this use, which is deleted again when the
// certificate is let go.
#ifndef ALMANAC_TLS_SCHANNEL_CLIENT_CERTIFICATE_H
#define ALMANAC_TLS_SCHANNEL_CLIENT_CERTIFICATE_H

#include <cstddef>

#include "tls/schannel/sspi.h"

namespace almanac::tls_schannel {

// The certificate with its key attached, or null with the reason in why.
[[nodiscard]] PCCERT_CONTEXT load_client_certificate(const char* cert_file, const char* key_file,
                                                     char* why, size_t why_size) noexcept;

// Frees the certificate and deletes its key container.
void release_client_certificate(PCCERT_CONTEXT cert) noexcept;

}  // namespace almanac::tls_schannel

#endif  // ALMANAC_TLS_SCHANNEL_CLIENT_CERTIFICATE_H
