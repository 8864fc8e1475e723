// Reads arbitrary bytes as a filter configuration and, when it reads,
// hands out every filter for a few tag patterns and typed values, with a
// prefix and suffix; then builds the input itself as a filter template
// into a small buffer. The input is handed over without a terminating NUL
// so a read past its end is caught.

#include <ldap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utilities/filter_config.h"

namespace {

// The pattern engine backtracks: k repetitions cost up to n^(k+1) steps on
// an n-character value, so configurations with patterns that repeat more
// than a few times, or with very many lists, are only read, not run.
bool patterns_run_quickly(const LDAPFiltDesc* d) {
  int lists = 0;
  for (const almanac::FilterList* l = d->lists; l != nullptr; l = l->next) {
    if (++lists > 64) return false;
    int repetitions = 0;
    for (const char* p = l->value_pattern; *p != '\0'; ++p)
      repetitions += (*p == '*' || *p == '+') ? 1 : 0;
    if (repetitions > 3) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LDAPFiltDesc* d =
      ldap_init_getfilter_buf(reinterpret_cast<const char*>(data), static_cast<long>(size));
  if (d != nullptr && patterns_run_quickly(d)) {
    const char* tags[] = {".*", "people", "^g"};
    const char* values[] = {"ada", "ada@example.com", "+44 20 7946", "Ada King Lovelace",
                            "a(b)*c\\"};
    for (const char* tag : tags) {
      for (const char* value : values) {
        for (LDAPFiltInfo* fi = ldap_getfirstfilter(d, tag, value); fi != nullptr;
             fi = ldap_getnextfilter(d)) {
          if (std::strlen(fi->lfi_filter) >= LDAP_FILT_MAXSIZ) std::abort();
          if (fi->lfi_scope < LDAP_SCOPE_BASE || fi->lfi_scope > LDAP_SCOPE_SUBTREE) std::abort();
        }
      }
      if (ldap_set_filter_additions(d, "(&(objectClass=person)", ")") != LDAP_SUCCESS) std::abort();
    }
  }
  ldap_getfilter_free(d);
  std::string tmpl(reinterpret_cast<const char*>(data), size);
  char* words[] = {const_cast<char*>("ann"), const_cast<char*>("k*m"), const_cast<char*>("(lee)"),
                   nullptr};
  char buf[64];
  int rc =
      ldap_create_filter(buf, sizeof buf, tmpl.c_str(), "(&", ")", "cn", "ann k*m (lee)", words);
  if (rc != LDAP_SUCCESS && (rc != LDAP_SIZELIMIT_EXCEEDED || buf[0] != '\0')) std::abort();
  if (std::strlen(buf) >= sizeof buf) std::abort();
  return 0;
}
