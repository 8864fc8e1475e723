// Received messages (the LDAPMessage of ldap.h) and their chains.
//
// A message holds one whole LDAP message from a server, its BerElement
// positioned at the protocol op (just after the message ID). Messages of one
// message ID form a chain linked through `chain`, in arrival order, with a
// search's final result last. The handle's response list links chain heads
// through `next`. Every chain head also knows its last message (`tail`), so
// that appending an entry or checking whether a search is complete costs
// the same however long the chain has grown.
#ifndef ALMANAC_ENGINE_MESSAGE_H
#define ALMANAC_ENGINE_MESSAGE_H

#include <cstdint>

#include "lber.h"
#include "ldap.h"

struct ldapmsg {
  int32_t msgid;      // message ID (the root request's for referral children)
  int32_t msgtype;    // protocol-op tag, LDAP_RES_*
  BerElement* ber;    // the whole message, owned; positioned at the op
  ldapmsg* chain;     // next message of the same chain
  ldapmsg* next;      // in the response list only: the next chain's head
  int32_t from_cache; // non-zero for messages produced by the memory cache
  // Maintained on chain heads inside the library (the response list and
  // chains being assembled); meaningless on messages handed out except
  // where noted. Null means "this message is the last".
  ldapmsg* tail;
};

namespace almanac {

// Allocates a zeroed message owning ber. Returns null when out of memory
// (ber is then left to the caller).
[[nodiscard]] LDAPMessage* new_message(int32_t msgid, int32_t msgtype, BerElement* ber) noexcept;

// Frees one message and its element, not following any link.
void free_message(LDAPMessage* m) noexcept;

// The last message of the chain starting at head (head itself when alone),
// using the head's tail pointer when it is set.
[[nodiscard]] LDAPMessage* chain_last(LDAPMessage* head) noexcept;

// Appends m (and whatever chain follows it) to the chain of head, keeping
// head's tail pointer right. O(1) when head's tail pointer is current.
void chain_append(LDAPMessage* head, LDAPMessage* m) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_MESSAGE_H
