// The cryptography SCRAM needs, from Windows's CNG (bcrypt): a hash, its
// HMAC, PBKDF2 over that HMAC and random bytes; and Base64 from crypt32.
// Nothing here computes a digest of its own.
#ifndef ALMANAC_SASL_NATIVE_CNG_H
#define ALMANAC_SASL_NATIVE_CNG_H

#include <cstddef>
#include <cstdint>

namespace almanac::native_sasl {

enum class HashKind { kSha1, kSha256 };

inline constexpr size_t kMaxDigest = 32;

// The output size of the hash.
[[nodiscard]] size_t digest_size(HashKind kind) noexcept;

// H(data) into out (digest_size bytes). False when CNG fails.
[[nodiscard]] bool hash(HashKind kind, const void* data, size_t size, unsigned char* out) noexcept;
// HMAC-H(key, data) into out.
[[nodiscard]] bool hmac(HashKind kind, const void* key, size_t key_size, const void* data,
                        size_t size, unsigned char* out) noexcept;
// PBKDF2 with HMAC-H: digest_size bytes into out.
[[nodiscard]] bool pbkdf2(HashKind kind, const void* password, size_t password_size,
                          const void* salt, size_t salt_size, uint64_t iterations,
                          unsigned char* out) noexcept;
// Bytes from the system's random number generator.
[[nodiscard]] bool random_bytes(unsigned char* out, size_t size) noexcept;

// Base64 of data as a new string (mem_alloc), or null.
[[nodiscard]] char* base64_encode(const unsigned char* data, size_t size) noexcept;
// The bytes of Base64 text (size characters) as a new block (mem_alloc)
// with their count in *out_size, or null when the text is not Base64 or
// memory runs out.
[[nodiscard]] unsigned char* base64_decode(const char* text, size_t size,
                                           size_t* out_size) noexcept;

}  // namespace almanac::native_sasl

#endif  // ALMANAC_SASL_NATIVE_CNG_H
