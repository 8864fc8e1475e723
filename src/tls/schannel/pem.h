// PEM text as the SChannel backend reads it: whole files, and the blocks
// of one label ("-----BEGIN CERTIFICATE-----" ... "-----END
// CERTIFICATE-----") found one after another. Nothing here uses Windows,
// so the reader is also built and fuzzed on other systems; the Base64
// inside a block is decoded by crypt32 (pem_decode.h).
#ifndef ALMANAC_TLS_SCHANNEL_PEM_H
#define ALMANAC_TLS_SCHANNEL_PEM_H

#include <cstddef>

namespace almanac::tls_schannel {

// A whole file through the C run time, with a '\0' after its size bytes
// (a new block, free), or null when it cannot be read.
[[nodiscard]] char* read_text_file(const char* path, size_t* size) noexcept;

// One block: its text from the first dash of the BEGIN line through the
// last dash of the END line.
struct PemBlock {
  const char* text = nullptr;
  size_t size = 0;
};

// The next block labelled label (the exact label: "PRIVATE KEY" does not
// find "RSA PRIVATE KEY") at or after *position in text[0, size), with
// *position moved past it. False when no complete block is left.
[[nodiscard]] bool next_pem_block(const char* text, size_t size, const char* label,
                                  size_t* position, PemBlock* block) noexcept;

}  // namespace almanac::tls_schannel

#endif  // ALMANAC_TLS_SCHANNEL_PEM_H
