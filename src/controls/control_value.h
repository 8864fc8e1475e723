// The steps the library's request and response controls share: making a
// request control from a value encoded into a request element, and finding
// a response control in a list and opening its value for decoding. Each
// records its failures in the handle's error state the same way, so the
// individual controls differ only in their encodings.
#ifndef ALMANAC_CONTROLS_CONTROL_VALUE_H
#define ALMANAC_CONTROLS_CONTROL_VALUE_H

#include <cstddef>

#include "ldap.h"

namespace almanac {

// Encodes a control value into the element it is given; false when an
// encoding step failed.
using ValueEncoder = bool (*)(BerElement* ber, const void* context) noexcept;

// Builds a request control whose value encode writes (context passed
// through). Records and returns LDAP_NO_MEMORY when no element can be had,
// LDAP_ENCODING_ERROR when encode fails, else build_control's result (so
// success records 0). REQUIRES: ld and out non-null.
[[nodiscard]] int create_valued_control(LDAP* ld, const char* oid, char iscritical,
                                        ValueEncoder encode, const void* context,
                                        LDAPControl** out) noexcept;

// Builds a request control without a value; records and returns
// build_control's result. REQUIRES: ld and out non-null.
[[nodiscard]] int create_plain_control(LDAP* ld, const char* oid, char iscritical,
                                       LDAPControl** out) noexcept;

// Builds a request control whose value is the given bytes as they stand
// (not BER), copied with a NUL after them; records and returns 0 or
// LDAP_NO_MEMORY. REQUIRES: ld and out non-null.
[[nodiscard]] int create_raw_control(LDAP* ld, const char* oid, const char* bytes, size_t len,
                                     char iscritical, LDAPControl** out) noexcept;

// Finds the first control of list with this OID, byte for byte. Records
// and returns LDAP_CONTROL_NOT_FOUND when there is none (or the list is
// null or empty); otherwise stores it in *found and returns 0.
[[nodiscard]] int find_response_control(LDAP* ld, LDAPControl** list, const char* oid,
                                        LDAPControl** found) noexcept;

// Opens a control's value for decoding into *out (free with ber_free(ber,
// 1)). Records and returns LDAP_NO_MEMORY when no element can be made.
[[nodiscard]] int open_control_value(LDAP* ld, const LDAPControl* control,
                                     BerElement** out) noexcept;

// find_response_control then open_control_value.
[[nodiscard]] int open_response_value(LDAP* ld, LDAPControl** list, const char* oid,
                                      BerElement** out) noexcept;

// True when bytes are left to read in the element (a malformed element
// there is left for the caller's decoding to refuse).
[[nodiscard]] bool more_elements(BerElement* ber) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CONTROLS_CONTROL_VALUE_H
