// Decoding PEM blocks through crypt32 (see pem_decode.h).
#include "tls/schannel/pem_decode.h"

#include <cstdlib>

namespace almanac::tls_schannel {

BYTE* pem_block_der(const PemBlock& block, DWORD* size) noexcept {
  const auto length = static_cast<DWORD>(block.size);
  DWORD n = 0;
  // The first call passes no buffer and only asks for the decoded size in n; the header flag makes
  // crypt32 skip the BEGIN and END lines.
  if (!CryptStringToBinaryA(block.text, length, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                            nullptr)) {
    return nullptr;
  }
  // At least one byte, so an empty decode still has a block to return.
  auto* der = static_cast<BYTE*>(std::malloc(n > 0 ? n : 1));
  if (der != nullptr && !CryptStringToBinaryA(block.text, length, CRYPT_STRING_BASE64HEADER, der,
                                              &n, nullptr, nullptr)) {
    std::free(der);
    der = nullptr;
  }
  *size = n;
  return der;
}

}  // namespace almanac::tls_schannel
