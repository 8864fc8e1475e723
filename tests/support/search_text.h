// A whole subtree read back as text, for comparing what two handles (a
// clear one and one behind a security layer, say) see of the directory.
#ifndef ALMANAC_TESTS_SUPPORT_SEARCH_TEXT_H
#define ALMANAC_TESTS_SUPPORT_SEARCH_TEXT_H

#include <string>
#include <utility>
#include <vector>

#include "lber.h"
#include "ldap.h"

namespace almanac_test {

// Appends every entry under base to *out, one text per entry: the DN ("?"
// when it cannot be read), then "\nattribute:value" for each value, in the
// order the server sent them. Returns the search's code (a subtree search
// for everything, at most 120 s).
inline int search_all(LDAP* ld, const std::string& base, std::vector<std::string>* out) {
  LDAPMessage* res = nullptr;
  timeval tv{120, 0};
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr,
                             nullptr, &tv, 0, &res);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    std::string text;
    char* dn = ldap_get_dn(ld, e);
    text += dn != nullptr ? dn : "?";
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      berval** vals = ldap_get_values_len(ld, e, a);
      for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
        text += "\n" + std::string(a) + ":" + std::string(vals[i]->bv_val, vals[i]->bv_len);
      }
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    ldap_ber_free(ber, 0);
    out->push_back(std::move(text));
  }
  ldap_msgfree(res);
  return rc;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_SEARCH_TEXT_H
