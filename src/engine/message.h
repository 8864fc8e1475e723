// Received messages (the LDAPMessage of ldap.h) and their chains.
//
// A message holds one whole LDAP message from a server: its BerElement
// positioned at the protocol op (just after the message ID), or, for the
// entries of a search, a compact copy of its bytes from the op on. Readers
// reach either through init_message_reader / message_reader. Messages of one
// message ID form a chain linked through `chain`, in arrival order, with a
// search's final result last. The handle's response list links chain heads
// through `next`. Every chain head also knows its last message (`tail`), so
// that appending an entry or checking whether a search is complete costs
// the same however long the chain has grown.
#ifndef ALMANAC_ENGINE_MESSAGE_H
#define ALMANAC_ENGINE_MESSAGE_H

#include <cstdint>

#include "ber/element.h"
#include "lber.h"
#include "ldap.h"

struct ldapmsg {
  int32_t msgid;      // message ID (the root request's for referral children)
  int32_t msgtype;    // protocol-op tag, LDAP_RES_*
  BerElement* ber;    // the whole message, owned; positioned at the op
  ldapmsg* chain;     // next message of the same chain
  ldapmsg* next;      // in the response list only: the next chain's head
  int32_t from_cache; // non-zero for messages produced by the memory cache
  // Entries only: where the latest attribute-walk step stood, so that the
  // values of the attribute just returned are found without a search
  // (parsing/attribute_hint.h). Read and written atomically.
  uint32_t attribute_hint;
  // Maintained on chain heads inside the library (the response list and
  // chains being assembled); meaningless on messages handed out except
  // where noted. Null means "this message is the last".
  ldapmsg* tail;
  // A compact message (ber null) holds its bytes, from the protocol op on,
  // right after this record: their number and the element options they
  // were framed with. See new_compact_message.
  uint32_t compact_length;
  uint8_t compact_options;
};

namespace almanac {

// Allocates a zeroed message owning ber. Returns null when out of memory
// (ber is then left to the caller).
[[nodiscard]] LDAPMessage* new_message(int32_t msgid, int32_t msgtype, BerElement* ber) noexcept;

// A compact message: one block holding the record and a copy of ber's
// bytes from its position (the protocol op) to its end, without an
// element of its own. A search may deliver a great many entries that the
// application keeps until it frees them, and this is all an entry needs.
// ber stays the caller's. Null when memory runs out or ber is unusable.
[[nodiscard]] LDAPMessage* new_compact_message(int32_t msgid, int32_t msgtype, const BerElement* ber) noexcept;

// The message's bytes read from the protocol op: buffer, position and end
// of reader are set (all the in-place decoding loops use).
inline void init_message_reader(const LDAPMessage* m, BerElement* reader) noexcept;

// A whole record reading the message from the protocol op, everything but
// the bytes, positions, flags and options cleared. Never freed or written.
[[nodiscard]] BerElement message_reader(const LDAPMessage* m) noexcept;

// The first byte a message's readers see as their buffer.
inline const unsigned char* message_buffer(const LDAPMessage* m) noexcept;

// Frees one message and its element, not following any link.
void free_message(LDAPMessage* m) noexcept;

// The last message of the chain starting at head (head itself when alone),
// using the head's tail pointer when it is set.
[[nodiscard]] LDAPMessage* chain_last(LDAPMessage* head) noexcept;

// Appends m (and whatever chain follows it) to the chain of head, keeping
// head's tail pointer right. O(1) when head's tail pointer is current.
void chain_append(LDAPMessage* head, LDAPMessage* m) noexcept;

inline const unsigned char* message_buffer(const LDAPMessage* m) noexcept {
  return m->ber != nullptr ? m->ber->buffer : reinterpret_cast<const unsigned char*>(m + 1);
}

inline void init_message_reader(const LDAPMessage* m, BerElement* reader) noexcept {
  if (m->ber != nullptr) {
    ber::init_reader(reader, m->ber);
    return;
  }
  auto* bytes = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(m + 1));
  reader->buffer = bytes;
  reader->position = bytes;
  reader->end = bytes + m->compact_length;
}

}  // namespace almanac

#endif  // ALMANAC_ENGINE_MESSAGE_H
