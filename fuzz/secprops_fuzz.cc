// Parses arbitrary text as SASL security properties and checks that an
// accepted list keeps every number in range and only known flag bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sasl/secprops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  almanac::SecurityProperties p;
  if (almanac::parse_security_properties(text.c_str(), &p)) {
    constexpr unsigned kKnown = almanac::kSecNoPlain | almanac::kSecNoActive |
                                almanac::kSecNoDictionary | almanac::kSecForwardSecrecy |
                                almanac::kSecNoAnonymous | almanac::kSecPassCredentials;
    if (p.min_ssf > 0x7fffffffu || p.max_ssf > 0x7fffffffu || p.max_buffer > 0x7fffffffu)
      std::abort();
    if ((p.flags & ~kKnown) != 0) std::abort();
  }
  return 0;
}
