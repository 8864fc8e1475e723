// CNG primitives for SCRAM (see cng.h).
#include "sasl/native/cng.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "core/memory.h"
#include "sasl/native/scram_messages.h"

#ifndef NT_SUCCESS
// NTSTATUS codes of zero or above are successes; the cast makes an error status, whose top bit is
// set, compare below zero.
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace almanac::native_sasl {
namespace {

// Every kind other than kSha1 selects SHA-256, in step with the 32 bytes that digest_size gives
// it.
const wchar_t* algorithm(HashKind kind) {
  return kind == HashKind::kSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
}

// An open provider, closed when it goes out of scope.
class Provider {
 public:
  // keyed opens the provider with the HMAC flag, which BCryptCreateHash needs before it takes a
  // key and which PBKDF2 needs for its HMAC; on failure h_ is reset so get() reports null and the
  // destructor closes nothing.
  Provider(HashKind kind, bool keyed) {
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&h_, algorithm(kind), nullptr,
                                                keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
      h_ = nullptr;
    }
  }
  ~Provider() {
    if (h_ != nullptr) BCryptCloseAlgorithmProvider(h_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

// With keyed false the key is null and its size zero, giving a plain hash; out must hold
// digest_size(kind) bytes. A provider is opened and closed on each call.
bool digest(HashKind kind, bool keyed, const void* key, size_t key_size, const void* data,
            size_t size, unsigned char* out) {
  Provider p(kind, keyed);
  if (p.get() == nullptr) return false;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!NT_SUCCESS(BCryptCreateHash(p.get(), &h, nullptr, 0,
                                   static_cast<PUCHAR>(const_cast<void*>(key)),
                                   static_cast<ULONG>(key_size), 0))) {
    return false;
  }
  bool ok = NT_SUCCESS(BCryptHashData(h, static_cast<PUCHAR>(const_cast<void*>(data)),
                                      static_cast<ULONG>(size), 0)) &&
            NT_SUCCESS(BCryptFinishHash(h, out, static_cast<ULONG>(digest_size(kind)), 0));
  // The hash is destroyed on both outcomes, and before p's destructor runs, so the hash handle
  // never outlives its provider.
  BCryptDestroyHash(h);
  return ok;
}

}  // namespace

// 20 bytes for SHA-1 and 32 for SHA-256; kMaxDigest covers the larger.
size_t digest_size(HashKind kind) noexcept { return kind == HashKind::kSha1 ? 20 : 32; }

bool hash(HashKind kind, const void* data, size_t size, unsigned char* out) noexcept {
  return digest(kind, false, nullptr, 0, data, size, out);
}

bool hmac(HashKind kind, const void* key, size_t key_size, const void* data, size_t size,
          unsigned char* out) noexcept {
  return digest(kind, true, key, key_size, data, size, out);
}

bool pbkdf2(HashKind kind, const void* password, size_t password_size, const void* salt,
            size_t salt_size, uint64_t iterations, unsigned char* out) noexcept {
  // The output length is digest_size, so PBKDF2 derives exactly one block of the HMAC's size.
  Provider p(kind, true);
  if (p.get() == nullptr) return false;
  return NT_SUCCESS(BCryptDeriveKeyPBKDF2(
      p.get(), static_cast<PUCHAR>(const_cast<void*>(password)), static_cast<ULONG>(password_size),
      static_cast<PUCHAR>(const_cast<void*>(salt)), static_cast<ULONG>(salt_size), iterations, out,
      static_cast<ULONG>(digest_size(kind)), 0));
}

// A null algorithm handle with the system-preferred flag draws from the system generator without
// opening a provider.
bool random_bytes(unsigned char* out, size_t size) noexcept {
  return NT_SUCCESS(
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

char* base64_encode(const unsigned char* data, size_t size) noexcept {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // Empty data gives a new empty string without calling crypt32.
  if (size == 0) return duplicate_string("");
  DWORD n = 0;
  // The first call, with no buffer, reports the needed length in n; the second fills text and
  // leaves in n the characters written, where the terminator then goes.
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &n)) return nullptr;
  auto* text = static_cast<char*>(mem_alloc(n + 1));
  if (text == nullptr) return nullptr;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, text, &n)) {
    mem_free(text);
    return nullptr;
  }
  text[n] = '\0';
  return text;
}

unsigned char* base64_decode(const char* text, size_t size, size_t* out_size) noexcept {
  // Only well-formed Base64: the system's decoder would skip other
  // characters.
  if (!is_base64(text, size)) return nullptr;
  DWORD n = 0;
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size), CRYPT_STRING_BASE64, nullptr, &n,
                            nullptr, nullptr)) {
    return nullptr;
  }
  auto* bytes = static_cast<unsigned char*>(mem_alloc(n + 1));
  if (bytes == nullptr) return nullptr;
  if (!CryptStringToBinaryA(text, static_cast<DWORD>(size), CRYPT_STRING_BASE64, bytes, &n,
                            nullptr, nullptr)) {
    mem_free(bytes);
    return nullptr;
  }
  *out_size = n;
  return bytes;
}

}  // namespace almanac::native_sasl
