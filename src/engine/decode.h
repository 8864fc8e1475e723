// The engine's own decoders, shared with the public parse functions: the
// LDAPResult that ends every response other than a search entry or
// reference, a search continuation reference, and an extended response.
#ifndef ALMANAC_ENGINE_DECODE_H
#define ALMANAC_ENGINE_DECODE_H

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

// Decodes the URLs of a SearchResultReference (ber positioned at the
// protocol op; it is read through a private copy and does not move) into a
// new null-terminated array through referrals (freed instead when
// referrals is null), and, when serverctrls is given, the message's
// controls. Returns 0, LDAP_DECODING_ERROR or LDAP_NO_MEMORY.
[[nodiscard]] int decode_reference(BerElement* ber, char*** referrals,
                                   LDAPControl*** serverctrls) noexcept;

// Reads the response name and value of an extended response res (of type
// LDAP_RES_EXTENDED) into *retoidp and *retdatap (each may be null; new
// allocations) and records the server's code, matched DN and text in the
// error state. Returns 0, or (recorded) LDAP_NOT_SUPPORTED before version 3
// or LDAP_DECODING_ERROR.
[[nodiscard]] int parse_extended_response(LDAP* ld, LDAPMessage* res, char** retoidp,
                                          struct berval** retdatap) noexcept;

// Makes *reader a reading copy of a bind request as it is kept for
// referral chasing (message ID, then the bind: version, DN and the
// authentication choice), positioned at the authentication choice, and
// returns that choice's tag (LDAP_AUTH_SIMPLE, LDAP_AUTH_SASL), or
// LBER_DEFAULT when the request cannot be read.
[[nodiscard]] ber_tag_t seek_bind_method(const BerElement* request, BerElement* reader) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_DECODE_H
