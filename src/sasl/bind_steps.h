// The steps every interactive SASL bind takes on the wire, whatever
// implements its mechanisms: asking the root DSE which mechanisms the
// server offers, one bind round, and ending an exchange given up half-way.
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

// A bind given up half-way leaves the server waiting for the next round,
// and a later bind with the same mechanism would be taken as that round.
// An anonymous simple bind ends the exchange; the handle's error is then
// set to code with the text it had before.
void abandon_exchange(LDAP* ld, int code) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SASL_BIND_STEPS_H
