// The DER bytes of a PEM block (pem.h), decoded by crypt32.
#ifndef ALMANAC_TLS_SCHANNEL_PEM_DECODE_H
#define ALMANAC_TLS_SCHANNEL_PEM_DECODE_H

#include "tls/schannel/pem.h"
#include "tls/schannel/sspi.h"

namespace almanac::tls_schannel {

// The bytes (a new block, free) and their count in *size, or null when
// the block is not Base64 or memory runs out.
[[nodiscard]] BYTE* pem_block_der(const PemBlock& block, DWORD* size) noexcept;

}  // namespace almanac::tls_schannel

#endif  // ALMANAC_TLS_SCHANNEL_PEM_DECODE_H
