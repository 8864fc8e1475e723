// The SASL options of a handle: the security properties as text (set and
// read back), and the read-only results of the last interactive bind.
#include "sasl/settings.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "sasl/secprops.h"

namespace almanac {

bool is_sasl_option(int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_SASL_MECH:
    case LDAP_OPT_X_SASL_AUTHCID:
    case LDAP_OPT_X_SASL_AUTHZID:
    case LDAP_OPT_X_SASL_SSF:
    case LDAP_OPT_X_SASL_SECPROPS:
      return true;
    default:
      return false;
  }
}

SaslSettings* sasl_settings(LDAP* ld) noexcept {
  if (ld->sasl == nullptr) {
    ld->sasl = static_cast<SaslSettings*>(mem_calloc(1, sizeof(SaslSettings)));
    if (ld->sasl == nullptr) record_error(ld, LDAP_NO_MEMORY);
  }
  return ld->sasl;
}

void release_sasl_settings(LDAP* ld) noexcept {
  SaslSettings* s = ld->sasl;
  if (s == nullptr) return;
  mem_free(s->secprops);
  mem_free(s->mechanism);
  mem_free(s->authcid);
  mem_free(s->authzid);
  mem_free(s->bind_dn);
  mem_free(s);
  ld->sasl = nullptr;
}

namespace {

// Hands out a copy of a string option (null stays null).
int copy_out(LDAP* ld, const char* value, void* out) {
  char* copy = nullptr;
  if (value != nullptr) {
    copy = duplicate_string(value);
    if (copy == nullptr) {
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  *static_cast<char**>(out) = copy;
  return 0;
}

}  // namespace

int get_sasl_option(LDAP* ld, int option, void* out) noexcept {
  // The defaults hold no SASL state; reading them gives the empty answers.
  const SaslSettings* s = ld->sasl;
  switch (option) {
    case LDAP_OPT_X_SASL_MECH:
      return copy_out(ld, s != nullptr ? s->mechanism : nullptr, out);
    case LDAP_OPT_X_SASL_AUTHCID:
      return copy_out(ld, s != nullptr ? s->authcid : nullptr, out);
    case LDAP_OPT_X_SASL_AUTHZID:
      return copy_out(ld, s != nullptr ? s->authzid : nullptr, out);
    case LDAP_OPT_X_SASL_SECPROPS:
      return copy_out(ld, s != nullptr ? s->secprops : nullptr, out);
    case LDAP_OPT_X_SASL_SSF:
      *static_cast<unsigned*>(out) = s != nullptr ? s->ssf : 0;
      return 0;
    default:
      record_error(ld, LDAP_PARAM_ERROR);
      return -1;
  }
}

int set_sasl_option(LDAP* ld, int option, const void* value) noexcept {
  if (option != LDAP_OPT_X_SASL_SECPROPS) {
    // What a bind negotiated cannot be set.
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  if (is_defaults(ld)) {
    // Security properties belong to a handle; the defaults carry none.
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  const char* text = static_cast<const char*>(value);
  if (text != nullptr) {
    SecurityProperties checked;
    if (!parse_security_properties(text, &checked)) {
      record_error(ld, LDAP_PARAM_ERROR, nullptr, "unrecognised SASL security property");
      return -1;
    }
  }
  SaslSettings* s = sasl_settings(ld);
  if (s == nullptr) return -1;
  char* copy = nullptr;
  if (text != nullptr) {
    copy = duplicate_string(text);
    if (copy == nullptr) {
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  mem_free(s->secprops);
  s->secprops = copy;
  return 0;
}

}  // namespace almanac
