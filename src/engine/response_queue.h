// The handle's queue of responses not yet collected: one chain per message
// ID, the chains' heads linked through `next`, newest chain first.
//
// Chains are reached through the link that points at their head (the
// handle's `responses` or the previous head's `next`), which an index by
// message ID keeps for every chain, so that finding, extending and taking
// out a chain costs the same however many chains are queued. A chain the
// index could not take (no memory to grow it) is counted, and while any
// are, a lookup that misses the index walks the list.
//
// Every function here REQUIRES LOCK_RESPONSES held.
#ifndef ALMANAC_ENGINE_RESPONSE_QUEUE_H
#define ALMANAC_ENGINE_RESPONSE_QUEUE_H

#include "engine/message.h"

namespace almanac {

// The link pointing at the head of msgid's chain, or null when none is
// queued.
[[nodiscard]] LDAPMessage** queued_chain_link(LDAP* ld, int msgid) noexcept;

// Queues head (a chain of its own, not yet listed) in front of the others.
void push_chain(LDAP* ld, LDAPMessage* head) noexcept;

// Takes the chain whose head *link points at out of the list; returns its
// head, with `next` cleared.
LDAPMessage* unlink_chain(LDAP* ld, LDAPMessage** link) noexcept;

// Puts new_head, a message of the same ID, in the place of the head *link
// points at; the old head's `next` is cleared.
void replace_chain_head(LDAP* ld, LDAPMessage** link, LDAPMessage* new_head) noexcept;

// Frees the index; the queue must be empty.
void free_response_index(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_RESPONSE_QUEUE_H
