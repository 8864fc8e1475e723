// The checks of the server's certificate after an SChannel handshake.
// SChannel is asked to leave them to us (manual validation), and its own
// policy check is not enough on every system (under Wine it passes a
// partial chain and matches no IP address), so each is done here: the
// chain against the Windows trust store, or only against the CA file or
// directory when one is set (PEM, as on Linux); every error of the chain
// but an unknown revocation status; the host name against the DNS
// subjectAltNames (the common name only when there are none) with the
// system's SSL policy as a second check, or an IP address against the
// iPAddress subjectAltNames. The reasons read as on Linux
// ("certificate verify failed: hostname mismatch", ...).
#ifndef ALMANAC_TLS_SCHANNEL_VERIFY_H
#define ALMANAC_TLS_SCHANNEL_VERIFY_H

#include <cstddef>

#include "tls/schannel/sspi.h"
#include "tls/tls.h"

namespace almanac::tls_schannel {

// Checks the certificate of an established context for host (a name or an
// IP address). True when it passes; false with the reason in why.
[[nodiscard]] bool verify_server_certificate(CtxtHandle* ctx, const TlsSettings& s,
                                             const char* host, char* why,
                                             size_t why_size) noexcept;

// Adds the PEM certificates of a file to store. The count added (0 when
// the file holds none), or -1 when it cannot be read.
int add_pem_certificates(HCERTSTORE store, const char* path) noexcept;

// The 4 or 16 bytes of host when it is an IP address literal; 0 when it is
// not one.
size_t ip_address_bytes(const char* host, unsigned char out[16]) noexcept;

}  // namespace almanac::tls_schannel

#endif  // ALMANAC_TLS_SCHANNEL_VERIFY_H
