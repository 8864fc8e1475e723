// Search continuation references: walking them in a chain and reading
// their URLs and controls.

#include "engine/decode.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "parsing/entry.h"

namespace almanac {

}  // namespace almanac

using namespace almanac;

// Counts only search continuation references, starting at chain itself; -1 when the handle is
// null.
extern "C" int LDAP_CALL ldap_count_references(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return -1;
  return count_messages_of_type(chain, LDAP_RES_SEARCH_REFERENCE);
}

extern "C" LDAPMessage* LDAP_CALL ldap_first_reference(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return nullptr;
  return first_message_of_type(chain, LDAP_RES_SEARCH_REFERENCE);
}

// The search starts at ref->chain, so ref itself is never returned again; null once no reference
// follows.
extern "C" LDAPMessage* LDAP_CALL ldap_next_reference(LDAP* ld, LDAPMessage* ref) {
  if (ld == nullptr || ref == nullptr) return nullptr;
  return first_message_of_type(ref->chain, LDAP_RES_SEARCH_REFERENCE);
}

extern "C" int LDAP_CALL ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                                              LDAPControl*** serverctrlsp, int freeit) {
  // A null or non-reference message is refused without touching the handle's error state.
  if (ld == nullptr || ref == nullptr || ref->msgtype != LDAP_RES_SEARCH_REFERENCE)
    return LDAP_PARAM_ERROR;
  BerElement reader = message_reader(ref);
  int rc = decode_reference(&reader, referralsp, serverctrlsp);
  record_error(ld, rc);
  // Runs after the outcome is recorded, and frees ref whether or not decoding succeeded, so the
  // caller must not use ref afterwards.
  if (freeit != 0) ldap_msgfree(ref);
  return rc;
}
