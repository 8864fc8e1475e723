// Feeds arbitrary text to the user-friendly-name splitter and unquotes
// every part: no part may be longer than the name, and every split must
// be released cleanly.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utilities/ufn_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t len = std::strlen(text.c_str());
  char** parts = nullptr;
  if (almanac::split_ufn(text.c_str(), &parts) != almanac::UfnSplit::kOk) {
    if (parts != nullptr) std::abort();
    return 0;
  }
  for (char** p = parts; *p != nullptr; ++p) {
    if (std::strlen(*p) > len || **p == '\0') std::abort();
    almanac::unquote_ufn_part(*p);
  }
  ldap_value_free(parts);
  return 0;
}
