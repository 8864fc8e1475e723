// The SASL options of a handle: the security properties as text (set and
// read back), and the read-only results of the last interactive bind.
#include "sasl/settings.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "sasl/secprops.h"

#ifdef ALMANAC_HAVE_SASL
#include <sasl/sasl.h>

#include "sasl/cyrus.h"
#endif
#ifdef ALMANAC_HAVE_NATIVE_SASL
#include "sasl/native/mechanisms.h"
#endif

namespace almanac {

// The option numbers this file handles, both those that can be read and those that can be set.
bool is_sasl_option(int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_SASL_MECH:
    case LDAP_OPT_X_SASL_AUTHCID:
    case LDAP_OPT_X_SASL_AUTHZID:
    case LDAP_OPT_X_SASL_SSF:
    case LDAP_OPT_X_SASL_SECPROPS:
    case LDAP_OPT_X_SASL_REALM:
    case LDAP_OPT_X_SASL_SSF_EXTERNAL:
    case LDAP_OPT_X_SASL_SSF_MIN:
    case LDAP_OPT_X_SASL_SSF_MAX:
    case LDAP_OPT_X_SASL_MAXBUFSIZE:
    case LDAP_OPT_X_SASL_MECHLIST:
    case LDAP_OPT_X_SASL_USERNAME:
    case LDAP_OPT_X_SASL_NOCANON:
    case LDAP_OPT_X_SASL_CBINDING:
      return true;
    default:
      return false;
  }
}

// Allocates the settings on first use. A value of -1 in the three numeric fields means not set, so
// the values from the security-properties text apply. Returns null, with LDAP_NO_MEMORY recorded,
// when allocation fails.
SaslSettings* sasl_settings(LDAP* ld) noexcept {
  if (ld->sasl == nullptr) {
    ld->sasl = static_cast<SaslSettings*>(mem_calloc(1, sizeof(SaslSettings)));
    if (ld->sasl == nullptr) {
      record_error(ld, LDAP_NO_MEMORY);
    } else {
      ld->sasl->ssf_min = -1;
      ld->sasl->ssf_max = -1;
      ld->sasl->max_buffer = -1;
    }
  }
  return ld->sasl;
}

// Frees every owned string and then the settings, leaving ld->sasl null so that a later
// sasl_settings call allocates afresh.
void release_sasl_settings(LDAP* ld) noexcept {
  SaslSettings* s = ld->sasl;
  if (s == nullptr) return;
  mem_free(s->secprops);
  mem_free(s->mechanism);
  mem_free(s->authcid);
  mem_free(s->authzid);
  mem_free(s->bind_dn);
  mem_free(s->realm);
  mem_free(s);
  ld->sasl = nullptr;
}

namespace {

// Hands out a copy of a string option (null stays null).
int copy_out(LDAP* ld, const char* value, void* out) {
  // The caller receives its own copy and must free it; a null value hands out null and succeeds.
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

// The numeric settings, each with the member that holds it.
long long SaslSettings::*number_setting(int option) {
  // Returns a pointer to member, or null for options that are not numeric settings;
  // set_sasl_option relies on that null to decide which options can be set.
  switch (option) {
    case LDAP_OPT_X_SASL_SSF_MIN:
      return &SaslSettings::ssf_min;
    case LDAP_OPT_X_SASL_SSF_MAX:
      return &SaslSettings::ssf_max;
    case LDAP_OPT_X_SASL_MAXBUFSIZE:
      return &SaslSettings::max_buffer;
    default:
      return nullptr;
  }
}

// The list of mechanisms the SASL library offers (its own array), or null.
const char** mechanism_list() {
#ifdef ALMANAC_HAVE_SASL
  // The Cyrus library must be started before its global mechanism list can be read.
  if (start_sasl_library() != SASL_OK) return nullptr;
  return sasl_global_listmech();
#elif defined(ALMANAC_HAVE_NATIVE_SASL)
  return native_sasl::built_in_mechanisms();
#else
  return nullptr;
#endif
}

}  // namespace

bool effective_security_properties(const LDAP* ld, const char* defaults_text,
                                   SecurityProperties* out) noexcept {
  const SaslSettings* s = ld->sasl;
  // The handle's text replaces the defaults text entirely; the two are not merged.
  const char* text = s != nullptr && s->secprops != nullptr ? s->secprops : defaults_text;
  if (!parse_security_properties(text, out)) return false;
  if (s != nullptr) {
    // Numbers set through their own options override those in the text. With text "minssf=56" and
    // LDAP_OPT_X_SASL_SSF_MIN set to 128, min_ssf comes out 128.
    if (s->ssf_min >= 0) out->min_ssf = static_cast<unsigned>(s->ssf_min);
    if (s->ssf_max >= 0) out->max_ssf = static_cast<unsigned>(s->ssf_max);
    if (s->max_buffer >= 0) out->max_buffer = static_cast<unsigned>(s->max_buffer);
  }
  return true;
}

int get_sasl_option(LDAP* ld, int option, void* out) noexcept {
  // The defaults hold no SASL state; reading them gives the empty answers.
  const SaslSettings* s = ld->sasl;
  // Numeric options report the effective value, not the raw setting, so an unset SSF_MAX reads as
  // whatever the text or the defaults give.
  if (long long SaslSettings::*member = number_setting(option)) {
    SecurityProperties props;
    if (!effective_security_properties(ld, kDefaultSecurityProperties, &props)) {
      // The comma expression records the error and returns -1.
      return record_error(ld, LDAP_PARAM_ERROR), -1;
    }
    unsigned value = member == &SaslSettings::ssf_min   ? props.min_ssf
                     : member == &SaslSettings::ssf_max ? props.max_ssf
                                                        : props.max_buffer;
    *static_cast<ber_len_t*>(out) = value;
    return 0;
  }
  switch (option) {
    case LDAP_OPT_X_SASL_REALM:
      return copy_out(ld, s != nullptr ? s->realm : nullptr, out);
    case LDAP_OPT_X_SASL_USERNAME:
      return copy_out(ld, s != nullptr ? s->authcid : nullptr, out);
    // The list is the library's own array, handed out without a copy.
    case LDAP_OPT_X_SASL_MECHLIST:
      *static_cast<const char***>(out) = mechanism_list();
      return 0;
    case LDAP_OPT_X_SASL_SSF_EXTERNAL:
      // Set only, as elsewhere.
      record_error(ld, LDAP_PARAM_ERROR);
      return -1;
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
    case LDAP_OPT_X_SASL_NOCANON:
      *static_cast<int*>(out) = s != nullptr && s->canonicalize ? 0 : 1;
      return 0;
    case LDAP_OPT_X_SASL_CBINDING:
      *static_cast<int*>(out) = s != nullptr ? s->cbinding : LDAP_OPT_X_SASL_CBINDING_NONE;
      return 0;
    default:
      record_error(ld, LDAP_PARAM_ERROR);
      return -1;
  }
}

namespace {

// The settings beside the security properties. REQUIRES: a real handle.
int set_other_sasl_option(LDAP* ld, int option, const void* value) {
  if (option == LDAP_OPT_X_SASL_REALM) {
    // The copy is made before the settings are fetched, so a failure leaves the realm unchanged.
    // An error is reported only when a non-null value could not be copied.
    char* copy = duplicate_string(static_cast<const char*>(value));
    if (value != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
    SaslSettings* s = sasl_settings(ld);
    if (s == nullptr) {
      mem_free(copy);
      return -1;
    }
    mem_free(s->realm);
    s->realm = copy;
    return 0;
  }
  if (option == LDAP_OPT_X_SASL_NOCANON) {
    // A switch: LDAP_OPT_ON or LDAP_OPT_OFF, as the flag options take.
    SaslSettings* s = sasl_settings(ld);
    if (s == nullptr) return -1;
    // A null value turns canonicalisation on, and any non-null value turns it off.
    s->canonicalize = value == nullptr;
    return 0;
  }
  // Every remaining option reads through value, so a null value is refused here.
  if (value == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
  if (option == LDAP_OPT_X_SASL_CBINDING) {
    const int type = *static_cast<const int*>(value);
    if (type != LDAP_OPT_X_SASL_CBINDING_NONE && type != LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE &&
        type != LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT) {
      return record_error(ld, LDAP_PARAM_ERROR, nullptr, "unknown channel binding type"), -1;
    }
    SaslSettings* s = sasl_settings(ld);
    if (s == nullptr) return -1;
    s->cbinding = type;
    return 0;
  }
  // Numeric options take a ber_len_t, the same type get_sasl_option writes back.
  const ber_len_t number = *static_cast<const ber_len_t*>(value);
  SaslSettings* s = sasl_settings(ld);
  if (s == nullptr) return -1;
  // The external SSF is stored for binds only; get_sasl_option refuses to read it.
  if (option == LDAP_OPT_X_SASL_SSF_EXTERNAL) {
    s->ssf_external = number;
  } else {
    // number_setting cannot be null here, because set_sasl_option admitted no other option beyond
    // those handled above.
    s->*number_setting(option) = number;
  }
  return 0;
}

}  // namespace

int set_sasl_option(LDAP* ld, int option, const void* value) noexcept {
  const bool settable = option == LDAP_OPT_X_SASL_SECPROPS || option == LDAP_OPT_X_SASL_REALM ||
                        option == LDAP_OPT_X_SASL_SSF_EXTERNAL ||
                        option == LDAP_OPT_X_SASL_NOCANON || option == LDAP_OPT_X_SASL_CBINDING ||
                        number_setting(option) != nullptr;
  if (!settable) {
    // What a bind negotiated cannot be set.
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  // This check comes after the settable check, so an option that cannot be set gets the same error
  // either way.
  if (is_defaults(ld)) {
    // SASL settings belong to a handle; the defaults carry none.
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  if (option != LDAP_OPT_X_SASL_SECPROPS) return set_other_sasl_option(ld, option, value);
  const char* text = static_cast<const char*>(value);
  // The text is checked by parsing before anything is allocated. A malformed list keeps the
  // previous setting and creates no settings. Only the text is stored, and it is parsed again at
  // each use.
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
  // A null text clears the stored list, so the defaults text applies again.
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
