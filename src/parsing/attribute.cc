// Walking an entry's attribute descriptions with a BerElement that the
// caller holds between calls.

#include "core/error_state.h"
#include "engine/request.h"
#include "parsing/entry.h"

namespace almanac {
namespace {

// Reads the next attribute's description. At the end of the list the code
// is 0; anything else that stops the walk is a decoding error.
char* next_description(BerElement* ber, int* code) noexcept {
  char* attr = nullptr;
  if (ber_scanf(ber, "{ax}", &attr) != LBER_ERROR) {
    *code = LDAP_SUCCESS;
    return attr;
  }
  ber_len_t left = 0;
  *code = (ber_get_option(ber, BER_OPTION_BYTES_LEFT, &left) == 0 && left == 0)
              ? LDAP_SUCCESS
              : LDAP_DECODING_ERROR;
  return nullptr;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" char* LDAP_CALL ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** berout) {
  if (ld == nullptr) return nullptr;
  if (berout == nullptr || !is_entry(entry)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  *berout = nullptr;
  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return nullptr;
  // The walk's element reads the entry's own bytes; it owns none of them,
  // so it must be released with ldap_ber_free(ber, 0).
  *ber = *entry->ber;

  int code = LDAP_DECODING_ERROR;
  char* attr = enter_attribute_list(ber) ? next_description(ber, &code) : nullptr;
  record_error(ld, code);
  if (attr != nullptr && code == LDAP_SUCCESS) {
    *berout = ber;
    return attr;
  }
  ber_free(ber, 0);
  return nullptr;
}

extern "C" char* LDAP_CALL ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
  if (ld == nullptr) return nullptr;
  if (ber == nullptr || !is_entry(entry)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  int code = LDAP_DECODING_ERROR;
  char* attr = next_description(ber, &code);
  record_error(ld, code);
  return attr;
}

extern "C" void LDAP_CALL ldap_ber_free(BerElement* ber, int freebuf) { ber_free(ber, freebuf); }
