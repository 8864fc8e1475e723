// Walking the entries of a result chain, and reading an entry's DN and
// its controls. Every reader decodes from a private copy of the message's
// element, so a message can be read any number of times.

#include "parsing/entry.h"

#include "ber/header.h"
#include "controls/control.h"
#include "core/error_state.h"

namespace almanac {

// Every attribute lookup starts here, so the headers are read in place
// rather than through a format string: the entry's SEQUENCE, its DN
// (passed over) and the attribute list's SEQUENCE.
bool enter_attribute_list(BerElement* ber) noexcept {
  ber_len_t len = 0;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;
  if (len > static_cast<ber_len_t>(ber->end - ber->position)) return false;
  ber->position += len;
  if (ber::read_header(ber, &len) == LBER_ERROR) return false;
  if (len > static_cast<ber_len_t>(ber->end - ber->position)) return false;
  ber->end = ber->position + len;
  return true;
}

int count_messages_of_type(LDAPMessage* chain, int type) noexcept {
  int n = 0;
  for (LDAPMessage* m = chain; m != nullptr; m = m->chain) {
    if (m->msgtype == type) ++n;
  }
  return n;
}

LDAPMessage* first_message_of_type(LDAPMessage* chain, int type) noexcept {
  LDAPMessage* m = chain;
  while (m != nullptr && m->msgtype != type) m = m->chain;
  return m;
}

}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return -1;
  return count_messages_of_type(chain, LDAP_RES_SEARCH_ENTRY);
}

extern "C" LDAPMessage* LDAP_CALL ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return nullptr;
  return first_message_of_type(chain, LDAP_RES_SEARCH_ENTRY);
}

extern "C" LDAPMessage* LDAP_CALL ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  if (ld == nullptr || entry == nullptr) return nullptr;
  return first_message_of_type(entry->chain, LDAP_RES_SEARCH_ENTRY);
}

extern "C" char* LDAP_CALL ldap_get_dn(LDAP* ld, LDAPMessage* entry) {
  if (ld == nullptr) return nullptr;
  if (!is_entry(entry)) {
    record_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  BerElement copy = message_reader(entry);
  char* dn = nullptr;
  if (ber_scanf(&copy, "{a", &dn) == LBER_ERROR) {
    record_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  return dn;
}

extern "C" int LDAP_CALL ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry,
                                                 LDAPControl*** serverctrlsp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (!is_entry(entry) || serverctrlsp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  *serverctrlsp = nullptr;
  BerElement copy = message_reader(entry);
  int rc = ber_scanf(&copy, "{xx") == LBER_ERROR ? LDAP_DECODING_ERROR
                                                 : get_controls(&copy, serverctrlsp);
  return record_error(ld, rc);
}
