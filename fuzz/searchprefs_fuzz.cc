// Reads arbitrary bytes as a search-preferences file and walks whatever
// chain results. The input is handed over without a terminating NUL so a
// read past its end is caught.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ldap_searchobj* chain = nullptr;
  int rc = ldap_init_searchprefs_buf(reinterpret_cast<const char*>(data), static_cast<long>(size),
                                     &chain);
  if (rc != 0 && chain != nullptr) std::abort();
  for (ldap_searchobj* so = ldap_first_searchobj(chain); so != nullptr;
       so = ldap_next_searchobj(chain, so)) {
    if (so->so_defaultscope < LDAP_SCOPE_BASE || so->so_defaultscope > LDAP_SCOPE_SUBTREE)
      std::abort();
    (void)std::strlen(so->so_objtypeprompt);
    for (ldap_searchattr* sa = so->so_salist; sa != nullptr; sa = sa->sa_next)
      (void)std::strlen(sa->sa_selecttext);
    for (ldap_searchmatch* sm = so->so_smlist; sm != nullptr; sm = sm->sm_next)
      (void)std::strlen(sm->sm_filter);
  }
  ldap_free_searchprefs(chain);
  return 0;
}
