// The steps every interactive SASL bind takes on the wire, whatever
// implements its mechanisms: asking the root DSE which mechanisms the
// server offers, and one bind round.
#ifndef ALMANAC_SASL_BIND_STEPS_H
#define ALMANAC_SASL_BIND_STEPS_H

#include "ldap.h"

namespace almanac {

// The root DSE's supportedSASLMechanisms, joined with spaces, as a new
// string in *out (mem_free). The result code, recorded.
[[nodiscard]] int server_mechanisms(LDAP* ld, char** out) noexcept;

// One round on the wire: the request, then its response. The server's code
// is returned and recorded with its text; its credentials and (when asked)
// controls are handed over.
[[nodiscard]] int bind_round(LDAP* ld, const char* dn, const char* mechanism,
                             const struct berval* cred, LDAPControl** serverctrls,
                             struct berval** server_cred,
                             LDAPControl*** response_controls) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SASL_BIND_STEPS_H
