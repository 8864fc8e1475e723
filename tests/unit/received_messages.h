// Builds received messages and chains from bytes, as the engine stores
// them, for the unit tests of the readers, sorts and formatters.
#ifndef ALMANAC_TESTS_UNIT_RECEIVED_MESSAGES_H
#define ALMANAC_TESTS_UNIT_RECEIVED_MESSAGES_H

#include <vector>

#include "engine/message.h"
#include "ldap.h"
#include "support/ber_bytes.h"

namespace almanac_test {

// A received message positioned at its protocol op, as the engine stores
// it: entries in compact form (their bytes in the message's own block),
// everything else, and entries when compact is false, holding an element.
inline LDAPMessage* make_message(const Bytes& whole, bool compact = true) {
  struct berval bv = {static_cast<ber_len_t>(whole.size()),
                      const_cast<char*>(reinterpret_cast<const char*>(whole.data()))};
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return nullptr;
  ber_int_t msgid = 0;
  ber_len_t len = 0;
  if (ber_scanf(ber, "{i", &msgid) == LBER_ERROR) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_tag_t type = ber_peek_tag(ber, &len);
  if (compact && type == LDAP_RES_SEARCH_ENTRY) {
    LDAPMessage* m = almanac::new_compact_message(msgid, static_cast<int32_t>(type), ber);
    ber_free(ber, 1);
    return m;
  }
  LDAPMessage* m = almanac::new_message(msgid, static_cast<int32_t>(type), ber);
  if (m == nullptr) ber_free(ber, 1);
  return m;
}

// Links messages into one chain.
inline LDAPMessage* chain(std::vector<LDAPMessage*> msgs) {
  for (size_t i = 0; i + 1 < msgs.size(); ++i) msgs[i]->chain = msgs[i + 1];
  return msgs.empty() ? nullptr : msgs[0];
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_UNIT_RECEIVED_MESSAGES_H
