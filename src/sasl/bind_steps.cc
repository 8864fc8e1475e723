// The wire steps of interactive SASL binds (see bind_steps.h).
#include "sasl/bind_steps.h"

#include <cstring>

#include "core/error_state.h"
#include "core/memory.h"
#include "engine/sync_wait.h"
#include "operations/bind.h"

namespace almanac {

int server_mechanisms(LDAP* ld, char** out) noexcept {
  char attr[] = "supportedSASLMechanisms";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, nullptr, nullptr,
                             nullptr, 0, &res);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  LDAPMessage* e = ldap_first_entry(ld, res);
  char** values = e != nullptr ? ldap_get_values(ld, e, attr) : nullptr;
  size_t total = 1;
  for (char** v = values; v != nullptr && *v != nullptr; ++v) total += std::strlen(*v) + 1;
  char* joined = values != nullptr ? static_cast<char*>(mem_alloc(total)) : nullptr;
  if (joined != nullptr) {
    char* p = joined;
    for (char** v = values; *v != nullptr; ++v) {
      size_t n = std::strlen(*v);
      if (p != joined) *p++ = ' ';
      std::memcpy(p, *v, n);
      p += n;
    }
    *p = '\0';
  }
  bool had_values = values != nullptr && values[0] != nullptr;
  ldap_value_free(values);
  ldap_msgfree(res);
  if (!had_values) {
    return record_error(ld, LDAP_AUTH_UNKNOWN, nullptr, "the server offers no SASL mechanism");
  }
  if (joined == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  *out = joined;
  return LDAP_SUCCESS;
}

int bind_round(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
               LDAPControl** serverctrls, struct berval** server_cred,
               LDAPControl*** response_controls) noexcept {
  int msgid = 0;
  int rc = send_sasl_bind(ld, dn, mechanism, cred, cred->bv_val != nullptr, serverctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage* res = nullptr;
  if (wait_for_setup_step(ld, msgid, &res) == -1 || res == nullptr) return current_error(ld);
  // Parsed without freeing res, since the controls and ldap_result2error still read it;
  // ldap_result2error frees it and returns the server's code.
  rc = ldap_parse_sasl_bind_result(ld, res, server_cred, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  if (response_controls != nullptr) {
    // Controls left from an earlier round are released first, so each round hands back only its
    // own.
    ldap_controls_free(*response_controls);
    *response_controls = nullptr;
    int code = 0;
    (void)ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, response_controls, 0);
  }
  return ldap_result2error(ld, res, 1);
}

void abandon_exchange(LDAP* ld, int code) noexcept {
  char* text = nullptr;
  (void)ldap_get_lderrno(ld, nullptr, &text);
  // The text is copied because the anonymous bind below replaces the handle's error and its text.
  char* saved = text != nullptr ? duplicate_string(text) : nullptr;
  (void)ldap_simple_bind_s(ld, nullptr, nullptr);
  record_error(ld, code, nullptr, saved);
  mem_free(saved);
}

}  // namespace almanac
