// Feeds arbitrary text to the search filter parser. The text is copied into
// an exactly sized, NUL-terminated buffer so that the address sanitizer
// catches any read past the terminator; the parser must return 0 or -1 for
// every input, without looping or leaking.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "operations/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Filters are texts: cut at an embedded NUL as a C caller would.
  size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (text == nullptr) return 0;
  std::memcpy(text, data, n);
  text[n] = '\0';

  BerElement* ber = ber_alloc_t(BER_ALLOC_DER);
  if (ber != nullptr) {
    int rc = almanac::encode_filter(ber, text);
    if (rc != 0 && rc != -1 && rc != almanac::kFilterNoMemory) std::abort();
    ber_free(ber, 1);
  }
  std::free(text);
  return 0;
}
