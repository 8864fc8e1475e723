// Control records: encoding a request's controls into its message,
// decoding the controls of a response, and building, copying and freeing
// control records. Every operation that sends a request closes its message
// with put_controls; result and entry parsing read controls with
// get_controls.
#ifndef ALMANAC_CONTROLS_CONTROL_H
#define ALMANAC_CONTROLS_CONTROL_H

#include "ldap.h"

namespace almanac {

// Tag of the Controls element that may follow the protocol operation of an
// LDAP message.
constexpr ber_tag_t kControlsTag = 0xA0;

// Makes a control record from an OID and an optional encoded value. The
// value element is flattened into the control's value (with a NUL after its
// bytes); when free_value is non-zero the element is freed whatever the
// outcome. Returns 0 or LDAP_NO_MEMORY (then *out is null). Records no error
// state.
[[nodiscard]] int build_control(const char* oid, BerElement* value, int free_value, char iscritical,
                                LDAPControl** out) noexcept;

// Appends the Controls element for list (the handle's default server
// controls when list is null) to the message being encoded in ber, then
// closes the innermost open construction (the message SEQUENCE) when
// close_message is non-zero. Under protocol version 2 (the version in
// effect for the request, given by the caller) non-critical controls are
// left out and a critical one gives LDAP_NOT_SUPPORTED. Returns 0,
// LDAP_ENCODING_ERROR or LDAP_NOT_SUPPORTED; failures are also recorded in
// the handle's error state. The element stays the caller's.
// Takes LOCK_CONTROLS.
// Operations use put_controls (engine/request.h), which passes the version
// in effect for the handle.
[[nodiscard]] int put_controls_for_version(LDAP* ld, int version, LDAPControl** list, int close_message,
                                           BerElement* ber) noexcept;

// Decodes the Controls element at the element's current position, if there
// is one, into a new null-terminated list (*out is null when there are no
// controls). Returns 0, LDAP_DECODING_ERROR or LDAP_NO_MEMORY; on failure
// nothing is left allocated and *out is null. Records no error state.
[[nodiscard]] int get_controls(BerElement* ber, LDAPControl*** out) noexcept;

// As get_controls, but first skips whatever elements of the message lie
// before the Controls element. A null element gives LDAP_DECODING_ERROR.
[[nodiscard]] int get_response_controls(BerElement* ber, LDAPControl*** out) noexcept;

// Replaces *destination (freeing its current list) by a deep copy of
// source. A null or empty source leaves *destination null. Returns 0, or -1
// with LDAP_NO_MEMORY recorded in the handle's error state.
[[nodiscard]] int copy_controls(LDAP* ld, LDAPControl*** destination,
                                LDAPControl** source) noexcept;

// Copies one control into the caller's record: criticality, a new OID and a
// new copy of the value bytes (no NUL added; an empty value becomes
// {0, null}). Returns 0, LDAP_PARAM_ERROR or LDAP_NO_MEMORY.
[[nodiscard]] int copy_control(LDAPControl* destination, const LDAPControl* source) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CONTROLS_CONTROL_H
