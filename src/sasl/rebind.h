// Binding a referral connection with SASL: the rebind callback answers
// LDAP_AUTH_SASL, and the connection is bound as the handle's last
// successful interactive bind was (mechanism, DN, security properties,
// interaction procedure and its defaults).
#ifndef ALMANAC_SASL_REBIND_H
#define ALMANAC_SASL_REBIND_H

#include "ldap.h"

namespace almanac {

// Binds the handle's default connection, which the caller has made the new
// referral connection for the time being, and leaves the handle's SASL
// results (LDAP_OPT_X_SASL_*) describing the original connection. Returns
// the bind's result code, recorded; LDAP_AUTH_UNKNOWN when the handle has
// made no interactive bind to repeat, LDAP_NOT_SUPPORTED when the library
// is built without SASL.
[[nodiscard]] int rebind_with_sasl(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SASL_REBIND_H
