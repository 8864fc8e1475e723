// Reads arbitrary bytes as SCRAM server messages. The first byte gives the
// length of the client nonce taken from the input's start; the rest is the
// message. An accepted server-first message must point inside the input,
// extend the client nonce, carry a Base64 salt and a positive count; an
// accepted server-final one must point inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sasl/native/scram_messages.h"

namespace {

bool inside(const char* p, size_t n, const char* begin, size_t size) {
  return p >= begin && p + n <= begin + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace almanac::native_sasl;
  if (size == 0) return 0;
  size_t nonce_size = data[0] % 32;
  if (nonce_size > size - 1) nonce_size = size - 1;
  // Copies of their own size, so that any read past an end is caught.
  std::vector<char> nonce(data + 1, data + 1 + nonce_size);
  std::vector<char> message(data + 1 + nonce_size, data + size);
  const char* m = message.empty() ? "" : message.data();
  ServerFirst first;
  if (parse_server_first(m, message.size(), nonce.data(), nonce.size(), &first)) {
    if (!inside(first.nonce, first.nonce_size, m, message.size()) ||
        !inside(first.salt, first.salt_size, m, message.size()) ||
        first.nonce_size <= nonce.size() ||
        (!nonce.empty() && std::memcmp(first.nonce, nonce.data(), nonce.size()) != 0) ||
        !is_base64(first.salt, first.salt_size) || first.iterations == 0 ||
        first.iterations > 9999999999ULL) {
      std::abort();
    }
  }
  ServerFinal last;
  if (parse_server_final(m, message.size(), &last) &&
      !inside(last.value, last.size, m, message.size())) {
    std::abort();
  }
  if (is_base64(m, message.size()) && message.size() % 4 != 0) std::abort();
  return 0;
}
