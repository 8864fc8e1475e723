// SCRAM client messages and proofs on CNG (see scram.h).
#include "sasl/native/scram.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "sasl/native/scram_messages.h"

namespace almanac::native_sasl {
namespace {

// A string built piece by piece through the hooks.
class Builder {
 public:
  // The buffer is released whether or not take() handed it out, since take() sets data_ to null
  // when it does.
  ~Builder() { mem_free(data_); }
  // Appends n bytes and keeps a terminating '\0'. Once one add fails, every later add and take()
  // fail too, so callers can chain adds and check only the result of take().
  bool add(const char* s, size_t n) {
    if (failed_) return false;
    if (size_ + n + 1 > cap_) {
      // Doubling the needed size keeps growth geometric. An empty builder given "n," (2 bytes)
      // needs 3 and so gets 6. A following "a=" then needs 4 plus the nul, 5 in all, and fits
      // without another allocation.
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
      // Example: the name "a,b=c" is written as "a=2Cb=3Dc".
      bool ok = *s == ',' ? add("=2C") : *s == '=' ? add("=3D") : add(s, 1);
      if (!ok) return false;
    }
    return true;
  }
  char* take() {
    if (failed_) return nullptr;
    // A builder that never received bytes still yields an owned empty string rather than null,
    // because null means failure here.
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

}  // namespace

// The auth message is overwritten before it is freed. The expected server signature, computed from
// the salted password, is cleared in place.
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
    // 24 random bytes encode to 32 Base64 characters with no padding, so the nonce holds no ','
    // and ends without '='.
    if (!random_bytes(random, sizeof random)) return ScramResult::kCryptoFailed;
    nonce_ = base64_encode(random, sizeof random);
  }
  if (nonce_ == nullptr) return ScramResult::kNoMemory;
  Builder gs2;
  gs2.add("n,");
  // An empty authzid is treated like a null one, and the header is then "n,,".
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
  // The individual add calls are not checked; a failure in any of them shows up here as a null
  // from take().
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
  ServerFirst first;
  // The server nonce must begin with the nonce made by start(), so start() must have succeeded
  // before this is called.
  if (!parse_server_first(challenge, size, nonce_, std::strlen(nonce_), &first)) {
    return ScramResult::kBadChallenge;
  }
  const uint64_t iterations = first.iterations;
  size_t salt_size = 0;
  unsigned char* salt = base64_decode(first.salt, first.salt_size, &salt_size);
  if (salt == nullptr) return ScramResult::kBadChallenge;

  // The channel-binding attribute is the Base64 of the GS2 header; for "n,," this is "biws".
  char* binding = base64_encode(reinterpret_cast<const unsigned char*>(gs2_header_),
                                std::strlen(gs2_header_));
  Builder without_proof;
  without_proof.add("c=");
  if (binding != nullptr) without_proof.add(binding);
  without_proof.add(",r=");
  without_proof.add(first.nonce, first.nonce_size);
  mem_free(binding);
  // final_part is the client-final message without its proof. It goes into the auth message and
  // also begins the message that is sent.
  char* final_part = binding != nullptr ? without_proof.take() : nullptr;
  Builder auth;
  auth.add(first_bare_);
  auth.add(",");
  // The challenge is copied byte for byte as received, because the server computes its signatures
  // over the same text.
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
  // The chain follows the SCRAM key schedule. PBKDF2 gives SaltedPassword, and ClientKey and
  // ServerKey are HMACs of it. StoredKey is the hash of ClientKey, and the two signatures are
  // HMACs over the auth message. The && chain stops at the first step that fails.
  bool ok = pbkdf2(kind_, password, password_size, salt, salt_size, iterations, salted) &&
            hmac(kind_, salted, h, "Client Key", 10, client_key) &&
            hash(kind_, client_key, h, stored_key) &&
            hmac(kind_, stored_key, h, auth_message_, am, client_signature) &&
            hmac(kind_, salted, h, "Server Key", 10, server_key) &&
            hmac(kind_, server_key, h, auth_message_, am, server_signature_);
  mem_free(salt);
  unsigned char proof[kMaxDigest];
  // The proof is ClientKey XOR ClientSignature over h bytes (32 for SHA-256, 20 for SHA-1).
  for (size_t i = 0; i < h; ++i) proof[i] = client_key[i] ^ client_signature[i];
  char* proof_text = ok ? base64_encode(proof, h) : nullptr;
  // The intermediate keys are cleared on both the success and the failure path before returning.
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
  // The client-first message is released here; message_ now holds the client-final one.
  mem_free(message_);
  message_ = proof_text != nullptr ? final_message.take() : nullptr;
  mem_free(proof_text);
  if (message_ == nullptr) return ScramResult::kNoMemory;
  *out = message_;
  *out_size = std::strlen(message_);
  return ScramResult::kOk;
}

ScramResult ScramClient::finish(const char* message, size_t size) noexcept {
  ServerFinal last;
  if (!parse_server_final(message, size, &last)) return ScramResult::kBadServer;
  if (last.error) {
    server_error_ = duplicate_bytes(last.value, last.size);
    return ScramResult::kServerError;
  }
  size_t n = 0;
  unsigned char* signature = base64_decode(last.value, last.size, &n);
  if (signature == nullptr) return ScramResult::kBadServer;
  const size_t h = digest_size(kind_);
  // A decoded length other than the digest size starts diff at 1, so it can never match. The loop
  // visits every common byte rather than stopping at the first difference.
  unsigned char diff = n == h ? 0 : 1;
  for (size_t i = 0; i < h && i < n; ++i) diff |= signature[i] ^ server_signature_[i];
  mem_free(signature);
  return diff == 0 ? ScramResult::kOk : ScramResult::kBadServer;
}

}  // namespace almanac::native_sasl
