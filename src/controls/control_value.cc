// Shared steps of the request and response controls: see control_value.h.

#include "controls/control_value.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "core/memory.h"
#include "core/request_ber.h"

namespace almanac {

// Encodes the value with the caller's encoder into a fresh element, then turns that element into a
// control; context goes to encode untouched.
int create_valued_control(LDAP* ld, const char* oid, char iscritical, ValueEncoder encode,
                          const void* context, LDAPControl** out) noexcept {
  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return record_error(ld, LDAP_NO_MEMORY);
  // An encoder failure frees the element here, since build_control never sees it.
  if (!encode(ber, context)) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  // build_control gets free_value 1, so it frees the element on success and failure alike; freeing
  // it here too would free it twice.
  return record_error(ld, build_control(oid, ber, 1, iscritical, out));
}

int create_plain_control(LDAP* ld, const char* oid, char iscritical, LDAPControl** out) noexcept {
  return record_error(ld, build_control(oid, nullptr, 0, iscritical, out));
}

int create_raw_control(LDAP* ld, const char* oid, const char* bytes, size_t len, char iscritical,
                       LDAPControl** out) noexcept {
  // The control is first built without a value, then given a copy of the bytes as they are, not
  // BER-encoded.
  int rc = build_control(oid, nullptr, 0, iscritical, out);
  if (rc != LDAP_SUCCESS) return record_error(ld, rc);
  char* value = duplicate_bytes(bytes, len);
  if (value == nullptr) {
    // Drops the valueless control so that a failed copy leaves *out null.
    ldap_control_free(*out);
    *out = nullptr;
    return record_error(ld, LDAP_NO_MEMORY);
  }
  (*out)->ldctl_value.bv_val = value;
  (*out)->ldctl_value.bv_len = static_cast<ber_len_t>(len);
  return record_error(ld, LDAP_SUCCESS);
}

int find_response_control(LDAP* ld, LDAPControl** list, const char* oid,
                          LDAPControl** found) noexcept {
  *found = ldap_find_control(oid, list);
  // A missing OID, or a null list, leaves *found null and gives LDAP_CONTROL_NOT_FOUND.
  return *found != nullptr ? LDAP_SUCCESS : record_error(ld, LDAP_CONTROL_NOT_FOUND);
}

int open_control_value(LDAP* ld, const LDAPControl* control, BerElement** out) noexcept {
  *out = ber_init(&control->ldctl_value);
  return *out != nullptr ? LDAP_SUCCESS : record_error(ld, LDAP_NO_MEMORY);
}

int open_response_value(LDAP* ld, LDAPControl** list, const char* oid, BerElement** out) noexcept {
  *out = nullptr;
  LDAPControl* control = nullptr;
  int rc = find_response_control(ld, list, oid, &control);
  return rc != LDAP_SUCCESS ? rc : open_control_value(ld, control, out);
}

bool more_elements(BerElement* ber) noexcept {
  ber_len_t left = 0;
  // False both when nothing is left and when the count cannot be read, so loops over optional
  // elements stop either way.
  return ber_get_option(ber, LBER_OPT_REMAINING_BYTES, &left) == 0 && left > 0;
}

}  // namespace almanac
