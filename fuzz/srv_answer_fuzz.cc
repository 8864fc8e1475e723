// Feeds arbitrary bytes to the SRV answer reader as a DNS answer. A host
// list that comes out must hold only host-name characters, ':' , digits
// and single spaces, and each name must fit DNS.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "discovery/domain_host_list.h"
#include "ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* list = nullptr;
  const int rc = almanac::host_list_from_srv_answer(data, size, &list);
  if ((rc == LDAP_SUCCESS) != (list != nullptr)) std::abort();
  if (list != nullptr) {
    size_t name = 0;
    for (const char* p = list; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == ':' || c == ' ';
      if (!ok) std::abort();
      name = c == ' ' ? 0 : name + 1;
      if (name > 253 + 6) std::abort();
    }
    ldap_memfree(list);
  }
  return 0;
}
