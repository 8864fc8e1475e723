// What a test reads back from a handle for its checks and failure
// messages: the error text, a string option, the server's who-am-i.
#ifndef ALMANAC_TESTS_SUPPORT_HANDLE_QUERIES_H
#define ALMANAC_TESTS_SUPPORT_HANDLE_QUERIES_H

#include <string>

#include "lber.h"
#include "ldap.h"

namespace almanac_test {

// The handle's error text, empty when there is none.
inline std::string error_text(LDAP* ld) {
  char* text = nullptr;
  ldap_get_lderrno(ld, nullptr, &text);
  return text != nullptr ? text : "";
}

// A string option's value, empty when it is unset or cannot be read.
inline std::string string_option(LDAP* ld, int option) {
  char* v = nullptr;
  if (ldap_get_option(ld, option, &v) != LDAP_SUCCESS || v == nullptr) return "";
  std::string s = v;
  ldap_memfree(v);
  return s;
}

// The SASL mechanism the handle bound with, empty when none.
inline std::string mechanism_of(LDAP* ld) { return string_option(ld, LDAP_OPT_X_SASL_MECH); }

// The server's answer to who-am-i ("dn:...", or "" when anonymous), or
// "error N" when the request fails.
inline std::string whoami(LDAP* ld) {
  berval* id = nullptr;
  int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
  std::string s = rc != LDAP_SUCCESS ? "error " + std::to_string(rc)
                  : id != nullptr    ? std::string(id->bv_val, id->bv_len)
                                     : "";
  ber_bvfree(id);
  return s;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_HANDLE_QUERIES_H
