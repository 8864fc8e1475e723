// Decoding a search continuation reference, shared by the reference parser
// and referral chasing.
#ifndef ALMANAC_PARSING_REFERENCE_H
#define ALMANAC_PARSING_REFERENCE_H

#include "ldap.h"

namespace almanac {

// Decodes the URLs of a SearchResultReference (ber positioned at the
// protocol op; it is read through a private copy and does not move) into a
// new null-terminated array through referrals (freed instead when
// referrals is null), and, when serverctrls is given, the message's
// controls. Returns 0, LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
[[nodiscard]] int decode_reference(BerElement* ber, char*** referrals,
                                   LDAPControl*** serverctrls) noexcept;

}  // namespace almanac

#endif  // ALMANAC_PARSING_REFERENCE_H
