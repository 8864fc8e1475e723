// Reads arbitrary bytes as a display-template file and walks whatever
// chain results: every row and column, the object-class lookup and the
// attribute list. The input is handed over without a terminating NUL so a
// read past its end is caught.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ldap_disptmpl* chain = nullptr;
  int rc =
      ldap_init_templates_buf(reinterpret_cast<const char*>(data), static_cast<long>(size), &chain);
  if (rc != 0 && chain != nullptr) std::abort();
  for (ldap_disptmpl* t = ldap_first_disptmpl(chain); t != nullptr;
       t = ldap_next_disptmpl(chain, t)) {
    for (ldap_tmplitem* row = ldap_first_tmplrow(t); row != nullptr;
         row = ldap_next_tmplrow(t, row)) {
      for (ldap_tmplitem* col = ldap_first_tmplcol(t, row); col != nullptr;
           col = ldap_next_tmplcol(t, row, col)) {
        if (col->ti_label == nullptr) std::abort();
      }
    }
    // A list that repeats a class does not match itself (each repetition
    // counts), so only the call is exercised here.
    if (t->dt_oclist != nullptr) (void)ldap_oc2template(t->dt_oclist->oc_objclasses, chain);
    if (ldap_name2template(t->dt_name, chain) == nullptr) std::abort();
    ldap_value_free(ldap_tmplattrs(t, nullptr, 1, LDAP_SYN_TYPE_BUTTON));
  }
  ldap_free_templates(chain);
  return 0;
}
