// Reading the two messages a SCRAM server sends (RFC 5802): the
// server-first message ("r=<nonce>,s=<salt>,i=<count>") and the
// server-final one ("v=<signature>" or "e=<error>"). Nothing here uses
// Windows or computes anything, so the reader is also built and fuzzed on
// other systems; the proofs are made in scram.cc.
#ifndef ALMANAC_SASL_NATIVE_SCRAM_MESSAGES_H
#define ALMANAC_SASL_NATIVE_SCRAM_MESSAGES_H

#include <cstddef>
#include <cstdint>

namespace almanac::native_sasl {

// The parts of a server-first message, pointing into it.
struct ServerFirst {
  const char* nonce = nullptr;  // ours followed by the server's
  size_t nonce_size = 0;
  const char* salt = nullptr;  // Base64 text
  size_t salt_size = 0;
  uint64_t iterations = 0;
};

// Reads a server-first message. False when it is not one we can answer:
// "r=" not first (a mandatory extension "m=" is not understood), a '\0'
// inside, "r", "s" or "i" missing, a nonce that does not extend
// client_nonce, a salt that is not Base64, an iteration count that is not
// a number from 1 to 10 digits.
[[nodiscard]] bool parse_server_first(const char* message, size_t size, const char* client_nonce,
                                      size_t client_nonce_size, ServerFirst* out) noexcept;

// The server-final message: an error the server reports, or the server's
// signature (Base64 text).
struct ServerFinal {
  bool error = false;
  const char* value = nullptr;
  size_t size = 0;
};

// Reads a server-final message; false when it holds neither "e=" nor "v=".
[[nodiscard]] bool parse_server_final(const char* message, size_t size, ServerFinal* out) noexcept;

// True when text is well-formed Base64: only its alphabet, a whole number
// of 4-character groups, and "=" padding only at the end.
[[nodiscard]] bool is_base64(const char* text, size_t size) noexcept;

}  // namespace almanac::native_sasl

#endif  // ALMANAC_SASL_NATIVE_SCRAM_MESSAGES_H
