// The virtual list view response control, read for a given protocol
// version (the exported ldap_parse_virtuallist_control passes the version
// in effect for the handle).
#ifndef ALMANAC_CONTROLS_VLV_H
#define ALMANAC_CONTROLS_VLV_H

#include "lber.h"
#include "ldap.h"

namespace almanac {

// Finds the response control in ctrls and reads the target position, the
// list size and the result code (each out pointer may be null). Returns 0,
// or (recorded) LDAP_NOT_SUPPORTED before version 3, the finder's code or
// LDAP_DECODING_ERROR.
[[nodiscard]] int parse_vlv_response(LDAP* ld, int version, LDAPControl** ctrls, ber_int_t* target_posp,
                                     ber_int_t* list_sizep, ber_int_t* errcodep) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CONTROLS_VLV_H
