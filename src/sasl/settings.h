// What a handle knows about SASL: the security properties the application
// asked for, and what the last interactive bind negotiated (mechanism,
// identities, strength). Kept apart from the handle record so that the
// record does not grow for the many handles that never use SASL; the
// block is made on first use and freed with the handle.
#ifndef ALMANAC_SASL_SETTINGS_H
#define ALMANAC_SASL_SETTINGS_H

#include "ldap.h"

namespace almanac {

struct SaslSettings {
  char* secprops;   // the text set with LDAP_OPT_X_SASL_SECPROPS, or null
  char* mechanism;  // negotiated by the last interactive bind, or null
  char* authcid;    // the authentication identity it used, or null
  char* authzid;    // the authorisation identity it asked for, or null
  unsigned ssf;     // the strength of its security layer; 0 for none
  // How that bind was made, for binding referral connections the same way
  // when the rebind callback asks for it (LDAP_AUTH_SASL). The procedure
  // and its defaults are the application's, used again as they were given.
  char* bind_dn;                    // the DN it gave, or null
  unsigned flags;                   // LDAP_SASL_* interaction flags
  LDAP_SASL_INTERACT_PROC* interact;
  void* interact_defaults;
  bool bound;  // a bind succeeded and the above describe it
  // Settings for the binds that follow, beside the security properties.
  char* realm;             // LDAP_OPT_X_SASL_REALM: offered for realm prompts, or null
  unsigned ssf_external;   // LDAP_OPT_X_SASL_SSF_EXTERNAL; 0: what the connection shows
  // LDAP_OPT_X_SASL_SSF_MIN, _SSF_MAX and _MAXBUFSIZE; -1 when not set
  // (the security properties then decide).
  long long ssf_min;
  long long ssf_max;
  long long max_buffer;
  // LDAP_OPT_X_SASL_CBINDING: which TLS channel binding the mechanisms
  // get (LDAP_OPT_X_SASL_CBINDING_*; 0, none, by default).
  int cbinding;
  // LDAP_OPT_X_SASL_NOCANON turned off: the mechanisms get the name the
  // connection's address maps to instead of the host as given.
  bool canonicalize;
};

// The security properties in effect on a handle: its
// LDAP_OPT_X_SASL_SECPROPS text (or defaults_text when none) with the
// minimum, maximum and buffer options over it. False when the text does
// not parse. REQUIRES: LOCK_OPTIONS held.
struct SecurityProperties;
[[nodiscard]] bool effective_security_properties(const LDAP* ld, const char* defaults_text,
                                                 SecurityProperties* out) noexcept;

// The security properties used when a handle sets none.
inline constexpr const char* kDefaultSecurityProperties = "noanonymous,noplain";

// True for the options handled here (LDAP_OPT_X_SASL_*).
[[nodiscard]] bool is_sasl_option(int option) noexcept;

// ldap_get_option and ldap_set_option for those options. REQUIRES:
// LOCK_OPTIONS held. Return 0, or -1 with the error recorded.
[[nodiscard]] int get_sasl_option(LDAP* ld, int option, void* out) noexcept;
[[nodiscard]] int set_sasl_option(LDAP* ld, int option, const void* value) noexcept;

// The handle's block, made on first use; null when memory runs out (error
// recorded). REQUIRES: LOCK_OPTIONS held.
[[nodiscard]] SaslSettings* sasl_settings(LDAP* ld) noexcept;

// Frees the handle's block, if any. Part of handle teardown.
void release_sasl_settings(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SASL_SETTINGS_H
