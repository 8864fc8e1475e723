// Reading SCRAM server messages (see scram_messages.h).
#include "sasl/native/scram_messages.h"

#include <cstring>

namespace almanac::native_sasl {
namespace {

// The value of attribute name ("r", "s", ...) of a comma-separated message,
// as a pointer into it and a length; false when absent.
bool attribute(const char* msg, size_t size, char name, const char** value, size_t* length) {
  // Items are split at ',' only, and the first item with the name wins. Example: for "r=xy,i=10"
  // and name 'i', the value is "10" with length 2.
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && msg[end] != ',') ++end;
    // An item shorter than two characters, or with another name, is skipped.
    if (end - i >= 2 && msg[i] == name && msg[i + 1] == '=') {
      *value = msg + i + 2;
      *length = end - i - 2;
      return true;
    }
    // Past the last item this steps beyond size, which ends the loop.
    i = end + 1;
  }
  return false;
}

}  // namespace

bool is_base64(const char* text, size_t size) noexcept {
  // Example: "QQ==" passes. "Q=Q=" fails because a letter follows padding, and "Q===" fails with
  // three padding characters.
  if (size == 0 || size % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok || padding > 0) return false;
  }
  return padding <= 2;
}

bool parse_server_first(const char* message, size_t size, const char* client_nonce,
                        size_t client_nonce_size, ServerFirst* out) noexcept {
  // Requiring "r=" first refuses any message that begins with another attribute, such as a
  // mandatory extension.
  if (message == nullptr || size < 2 || message[0] != 'r' || message[1] != '=' ||
      std::memchr(message, '\0', size) != nullptr) {
    return false;
  }
  ServerFirst f;
  const char* count = nullptr;
  size_t count_size = 0;
  // The nonce must be strictly longer than the client's, so the server added at least one
  // character. Ten digits at most keeps the count below 10^10, which cannot overflow the 64-bit
  // accumulator.
  if (!attribute(message, size, 'r', &f.nonce, &f.nonce_size) ||
      !attribute(message, size, 's', &f.salt, &f.salt_size) ||
      !attribute(message, size, 'i', &count, &count_size) ||
      f.nonce_size <= client_nonce_size ||
      (client_nonce_size > 0 && std::memcmp(f.nonce, client_nonce, client_nonce_size) != 0) ||
      !is_base64(f.salt, f.salt_size) || count_size == 0 || count_size > 10) {
    return false;
  }
  for (size_t i = 0; i < count_size; ++i) {
    if (count[i] < '0' || count[i] > '9') return false;
    f.iterations = f.iterations * 10 + static_cast<uint64_t>(count[i] - '0');
  }
  // A count of zero, such as "i=0" or "i=000", is refused.
  if (f.iterations == 0) return false;
  *out = f;
  return true;
}

bool parse_server_final(const char* message, size_t size, ServerFinal* out) noexcept {
  if (message == nullptr) return false;
  ServerFinal f;
  // "e" is looked for first, so a message holding both "e=" and "v=" counts as an error report.
  if (attribute(message, size, 'e', &f.value, &f.size)) {
    f.error = true;
  } else if (!attribute(message, size, 'v', &f.value, &f.size)) {
    return false;
  }
  *out = f;
  return true;
}

}  // namespace almanac::native_sasl
