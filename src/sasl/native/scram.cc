// SCRAM client messages and proofs on CNG (see scram.h).
#include "sasl/native/scram.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace almanac::native_sasl {
namespace {

// A string built piece by piece through the hooks.
class Builder {
 public:
  ~Builder() { mem_free(data_); }
  bool add(const char* s, size_t n) {
    if (failed_) return false;
    if (size_ + n + 1 > cap_) {
      size_t cap = (size_ + n + 1) * 2;
      auto* bigger = static_cast<char*>(mem_realloc(data_, cap));
      if (bigger == nullptr) {
        failed_ = true;
        return false;
      }
      data_ = bigger;
      cap_ = cap;
    }
    std::memcpy(data_ + size_, s, n);
    size_ += n;
    data_[size_] = '\0';
    return true;
  }
  bool add(const char* s) { return add(s, std::strlen(s)); }
  // The name with "," and "=" escaped.
  bool add_name(const char* s) {
    for (; *s != '\0'; ++s) {
      bool ok = *s == ',' ? add("=2C") : *s == '=' ? add("=3D") : add(s, 1);
      if (!ok) return false;
    }
    return true;
  }
  char* take() {
    if (failed_) return nullptr;
    if (data_ == nullptr) return duplicate_string("");
    char* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool failed_ = false;
};

void wipe(void* p, size_t n) { SecureZeroMemory(p, n); }

// The value of attribute name ("r", "s", ...) of a comma-separated message,
// as a pointer into it and a length; false when absent.
bool attribute(const char* msg, size_t size, char name, const char** value, size_t* length) {
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && msg[end] != ',') ++end;
    if (end - i >= 2 && msg[i] == name && msg[i + 1] == '=') {
      *value = msg + i + 2;
      *length = end - i - 2;
      return true;
    }
    i = end + 1;
  }
  return false;
}

}  // namespace

ScramClient::~ScramClient() {
  mem_free(gs2_header_);
  mem_free(first_bare_);
  mem_free(nonce_);
  mem_free(message_);
  if (auth_message_ != nullptr) wipe(auth_message_, std::strlen(auth_message_));
  mem_free(auth_message_);
  mem_free(server_error_);
  wipe(server_signature_, sizeof server_signature_);
}

ScramResult ScramClient::start(const char* authcid, const char* authzid, const char** out,
                               size_t* out_size, const char* fixed_nonce) noexcept {
  if (fixed_nonce != nullptr) {
    nonce_ = duplicate_string(fixed_nonce);
  } else {
    unsigned char random[24];
    if (!random_bytes(random, sizeof random)) return ScramResult::kCryptoFailed;
    nonce_ = base64_encode(random, sizeof random);
  }
  if (nonce_ == nullptr) return ScramResult::kNoMemory;
  Builder gs2;
  gs2.add("n,");
  if (authzid != nullptr && authzid[0] != '\0') {
    gs2.add("a=");
    gs2.add_name(authzid);
  }
  gs2.add(",");
  gs2_header_ = gs2.take();
  Builder bare;
  bare.add("n=");
  bare.add_name(authcid != nullptr ? authcid : "");
  bare.add(",r=");
  bare.add(nonce_);
  first_bare_ = bare.take();
  if (gs2_header_ == nullptr || first_bare_ == nullptr) return ScramResult::kNoMemory;
  Builder first;
  first.add(gs2_header_);
  first.add(first_bare_);
  message_ = first.take();
  if (message_ == nullptr) return ScramResult::kNoMemory;
  *out = message_;
  *out_size = std::strlen(message_);
  return ScramResult::kOk;
}

ScramResult ScramClient::answer(const char* challenge, size_t size, const char* password,
                                size_t password_size, const char** out,
                                size_t* out_size) noexcept {
  // r= must come first (a mandatory extension m= is not understood), and
  // the server's nonce must extend ours.
  if (challenge == nullptr || size < 2 || challenge[0] != 'r' || challenge[1] != '=' ||
      std::memchr(challenge, '\0', size) != nullptr) {
    return ScramResult::kBadChallenge;
  }
  const char* nonce = nullptr;
  const char* salt_text = nullptr;
  const char* count_text = nullptr;
  size_t nonce_len = 0;
  size_t salt_len = 0;
  size_t count_len = 0;
  const size_t ours = std::strlen(nonce_);
  if (!attribute(challenge, size, 'r', &nonce, &nonce_len) ||
      !attribute(challenge, size, 's', &salt_text, &salt_len) ||
      !attribute(challenge, size, 'i', &count_text, &count_len) || nonce_len <= ours ||
      std::memcmp(nonce, nonce_, ours) != 0 || count_len == 0 || count_len > 10) {
    return ScramResult::kBadChallenge;
  }
  uint64_t iterations = 0;
  for (size_t i = 0; i < count_len; ++i) {
    if (count_text[i] < '0' || count_text[i] > '9') return ScramResult::kBadChallenge;
    iterations = iterations * 10 + static_cast<uint64_t>(count_text[i] - '0');
  }
  if (iterations == 0) return ScramResult::kBadChallenge;
  size_t salt_size = 0;
  unsigned char* salt = base64_decode(salt_text, salt_len, &salt_size);
  if (salt == nullptr) return ScramResult::kBadChallenge;

  char* binding = base64_encode(reinterpret_cast<const unsigned char*>(gs2_header_),
                                std::strlen(gs2_header_));
  Builder without_proof;
  without_proof.add("c=");
  if (binding != nullptr) without_proof.add(binding);
  without_proof.add(",r=");
  without_proof.add(nonce, nonce_len);
  mem_free(binding);
  char* final_part = binding != nullptr ? without_proof.take() : nullptr;
  Builder auth;
  auth.add(first_bare_);
  auth.add(",");
  auth.add(challenge, size);
  auth.add(",");
  if (final_part != nullptr) auth.add(final_part);
  auth_message_ = final_part != nullptr ? auth.take() : nullptr;
  if (auth_message_ == nullptr) {
    mem_free(salt);
    mem_free(final_part);
    return ScramResult::kNoMemory;
  }

  const size_t h = digest_size(kind_);
  unsigned char salted[kMaxDigest];
  unsigned char client_key[kMaxDigest];
  unsigned char stored_key[kMaxDigest];
  unsigned char client_signature[kMaxDigest];
  unsigned char server_key[kMaxDigest];
  const size_t am = std::strlen(auth_message_);
  bool ok = pbkdf2(kind_, password, password_size, salt, salt_size, iterations, salted) &&
            hmac(kind_, salted, h, "Client Key", 10, client_key) &&
            hash(kind_, client_key, h, stored_key) &&
            hmac(kind_, stored_key, h, auth_message_, am, client_signature) &&
            hmac(kind_, salted, h, "Server Key", 10, server_key) &&
            hmac(kind_, server_key, h, auth_message_, am, server_signature_);
  mem_free(salt);
  unsigned char proof[kMaxDigest];
  for (size_t i = 0; i < h; ++i) proof[i] = client_key[i] ^ client_signature[i];
  char* proof_text = ok ? base64_encode(proof, h) : nullptr;
  wipe(salted, sizeof salted);
  wipe(client_key, sizeof client_key);
  wipe(stored_key, sizeof stored_key);
  wipe(client_signature, sizeof client_signature);
  wipe(server_key, sizeof server_key);
  wipe(proof, sizeof proof);
  if (!ok) {
    mem_free(final_part);
    return ScramResult::kCryptoFailed;
  }
  Builder final_message;
  final_message.add(final_part);
  final_message.add(",p=");
  if (proof_text != nullptr) final_message.add(proof_text);
  mem_free(final_part);
  mem_free(message_);
  message_ = proof_text != nullptr ? final_message.take() : nullptr;
  mem_free(proof_text);
  if (message_ == nullptr) return ScramResult::kNoMemory;
  *out = message_;
  *out_size = std::strlen(message_);
  return ScramResult::kOk;
}

ScramResult ScramClient::finish(const char* message, size_t size) noexcept {
  const char* value = nullptr;
  size_t length = 0;
  if (message != nullptr && attribute(message, size, 'e', &value, &length)) {
    server_error_ = duplicate_bytes(value, length);
    return ScramResult::kServerError;
  }
  if (message == nullptr || !attribute(message, size, 'v', &value, &length)) {
    return ScramResult::kBadServer;
  }
  size_t n = 0;
  unsigned char* signature = base64_decode(value, length, &n);
  if (signature == nullptr) return ScramResult::kBadServer;
  const size_t h = digest_size(kind_);
  unsigned char diff = n == h ? 0 : 1;
  for (size_t i = 0; i < h && i < n; ++i) diff |= signature[i] ^ server_signature_[i];
  mem_free(signature);
  return diff == 0 ? ScramResult::kOk : ScramResult::kBadServer;
}

}  // namespace almanac::native_sasl
