// Feeds arbitrary text to the DN functions: exploding as a DN and as an
// RDN, with and without types, splitting domain-style names, and the
// friendly form. No result may be longer than its input.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_and_free(char** parts, size_t limit) {
  if (parts == nullptr) return;
  for (char** p = parts; *p != nullptr; ++p) {
    if (std::strlen(*p) > limit) std::abort();
    ldap_memfree(*p);
  }
  ldap_memfree(parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  size_t len = std::strlen(s);
  for (int notypes = 0; notypes <= 1; ++notypes) {
    check_and_free(ldap_explode_dn(s, notypes), len);
    check_and_free(ldap_explode_rdn(s, notypes), len);
  }
  check_and_free(ldap_explode_dns(s), len);
  (void)ldap_is_dns_dn(s);
  char* ufn = ldap_dn2ufn(s);
  if (ufn != nullptr && std::strlen(ufn) > len) std::abort();
  ldap_memfree(ufn);
  return 0;
}
