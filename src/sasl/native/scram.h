// The client side of SCRAM (RFC 5802; SCRAM-SHA-256 by RFC 7677) without
// channel binding: the first message, the answer to the server's
// challenge with the proof that we know the password, and the check of
// the server's final message, which proves that the server knew it too.
// The user name is sent escaped as the RFC asks ("," and "="); names and
// passwords are taken as the UTF-8 the application gave (no SASLprep
// mapping: ASCII passwords are unaffected).
#ifndef ALMANAC_SASL_NATIVE_SCRAM_H
#define ALMANAC_SASL_NATIVE_SCRAM_H

#include <cstddef>

#include "sasl/native/cng.h"

namespace almanac::native_sasl {

enum class ScramResult { kOk, kNoMemory, kBadChallenge, kCryptoFailed, kServerError, kBadServer };

class ScramClient {
 public:
  explicit ScramClient(HashKind kind) noexcept : kind_(kind) {}
  ~ScramClient();
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // The client-first message for authcid (and authzid, when not null or
  // empty), in *out (owned by this object).
  // fixed_nonce: the client nonce to use instead of a random one (for
  // checking against published examples only).
  ScramResult start(const char* authcid, const char* authzid, const char** out, size_t* out_size,
                    const char* fixed_nonce = nullptr) noexcept;
  // The client-final message answering the server-first one.
  ScramResult answer(const char* challenge, size_t size, const char* password,
                     size_t password_size, const char** out, size_t* out_size) noexcept;
  // Checks the server-final message. kServerError: the server reported
  // an error ("e=..."), whose text is left in server_error().
  ScramResult finish(const char* message, size_t size) noexcept;
  const char* server_error() const noexcept { return server_error_; }

 private:
  HashKind kind_;
  char* gs2_header_ = nullptr;
  char* first_bare_ = nullptr;
  char* nonce_ = nullptr;
  char* message_ = nullptr;  // the last message made
  char* auth_message_ = nullptr;
  char* server_error_ = nullptr;
  unsigned char server_signature_[kMaxDigest] = {};
};

}  // namespace almanac::native_sasl

#endif  // ALMANAC_SASL_NATIVE_SCRAM_H
