// Walking an entry's attribute descriptions with a BerElement that the
// caller holds between calls.

#include <cstring>

#include "ber/header.h"
#include "ber/memory.h"
#include "core/error_state.h"
#include "parsing/attribute_hint.h"
#include "parsing/entry.h"

namespace almanac {
namespace {

// Reads the next attribute's description: enters the attribute, copies
// its type and passes over its value set, reading the headers in place.
// At the end of the list the code is 0; anything else that stops the
// walk is a decoding error. As with a format-driven read, what a failed
// read had passed stays passed. *start is where the attribute begins.
char* next_description(BerElement* ber, const unsigned char** start, size_t* type_len, int* code) noexcept {
  *start = ber->position;
  ber_len_t len = 0;
  if (ber::read_header(ber, &len) != LBER_ERROR && ber::read_header(ber, &len) != LBER_ERROR &&
      len != 0xffffffffU && len <= ber::bytes_left(ber)) {
    auto* attr = static_cast<char*>(ber::mem_malloc(static_cast<size_t>(len) + 1));
    if (attr != nullptr) {
      if (len != 0) std::memcpy(attr, ber->position, len);
      attr[len] = '\0';
      *type_len = len;
      ber->position += len;
      if (ber::read_header(ber, &len) != LBER_ERROR && len <= ber::bytes_left(ber)) {
        ber->position += len;
        *code = LDAP_SUCCESS;
        return attr;
      }
      ber::mem_free(attr);
    }
  }
  *code = ber::bytes_left(ber) == 0 ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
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
  BerElement* ber = new_attribute_walk(entry);
  if (ber == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return nullptr;
  }

  int code = LDAP_DECODING_ERROR;
  const unsigned char* start = nullptr;
  char* attr = nullptr;
  size_t type_len = 0;
  if (enter_attribute_list(ber)) {
    start_walk(ber);
    attr = next_description(ber, &start, &type_len, &code);
  }
  if (code == LDAP_SUCCESS) {
    record_success(ld);
  } else {
    record_error(ld, code);
  }
  if (attr != nullptr && code == LDAP_SUCCESS) {
    note_walk_step(entry, ber, start, attr, type_len);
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
  const unsigned char* start = nullptr;
  size_t type_len = 0;
  char* attr = next_description(ber, &start, &type_len, &code);
  if (code == LDAP_SUCCESS) {
    record_success(ld);
  } else {
    record_error(ld, code);
  }
  if (attr != nullptr) note_walk_step(entry, ber, start, attr, type_len);
  return attr;
}

extern "C" void LDAP_CALL ldap_ber_free(BerElement* ber, int freebuf) { ber_free(ber, freebuf); }
