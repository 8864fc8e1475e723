// Decoding the LDAPResult that ends every response other than a search
// entry or reference, shared by the public parse functions, the result
// loop and referral chasing.
#ifndef ALMANAC_PARSING_RESULT_H
#define ALMANAC_PARSING_RESULT_H

#include "lber.h"
#include "ldap.h"

namespace almanac {

// Decodes the result in ber (positioned at the protocol op; the element is
// not moved: a copy is read) of a message of type msgtype. Every out
// pointer may be null; strings are new allocations (ldap_memfree),
// referrals a null-terminated array (ldap_value_free), controls a list
// (ldap_controls_free). Returns 0 or LDAP_DECODING_ERROR (or the control
// decoder's code); the server's code comes through code_out and is only
// meaningful when 0 is returned. Records nothing.
[[nodiscard]] int decode_ldap_result(LDAP* ld, int msgtype, BerElement* ber, int* code_out, char** matched_out,
                                     char** text_out, char*** referrals_out, LDAPControl*** controls_out) noexcept;

}  // namespace almanac

#endif  // ALMANAC_PARSING_RESULT_H
