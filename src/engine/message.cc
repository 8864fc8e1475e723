// LDAPMessage records, their chains, and the exported message accessors.
#include "engine/message.h"

#include <cstring>

#include "core/memory.h"
#include "lber.h"
#include "ldap.h"

namespace almanac {

// mem_calloc leaves chain, next, tail, from_cache, attribute_hint and the compact fields all zero,
// so a new message stands alone and counts as the last of its own chain.
LDAPMessage* new_message(int32_t msgid, int32_t msgtype, BerElement* ber) noexcept {
  auto* m = static_cast<LDAPMessage*>(mem_calloc(1, sizeof(LDAPMessage)));
  if (m == nullptr) return nullptr;
  m->msgid = msgid;
  m->msgtype = msgtype;
  m->ber = ber;
  return m;
}

// The length is checked against UINT32_MAX because compact_length holds 32 bits. For example, a
// position 40 bytes before end yields one block of sizeof(LDAPMessage) + 40.
LDAPMessage* new_compact_message(int32_t msgid, int32_t msgtype, const BerElement* ber) noexcept {
  if (ber == nullptr || ber->position == nullptr || ber->end < ber->position ||
      static_cast<uint64_t>(ber->end - ber->position) > UINT32_MAX) {
    return nullptr;
  }
  auto length = static_cast<size_t>(ber->end - ber->position);
  auto* m = static_cast<LDAPMessage*>(mem_alloc(sizeof(LDAPMessage) + length));
  if (m == nullptr) return nullptr;
  // Only the record is cleared. The copied bytes sit at m + 1, where message_buffer and
  // init_message_reader find them.
  std::memset(static_cast<void*>(m), 0, sizeof(LDAPMessage));
  m->msgid = msgid;
  m->msgtype = msgtype;
  m->compact_length = static_cast<uint32_t>(length);
  m->compact_options = ber->options;
  if (length > 0) std::memcpy(m + 1, ber->position, length);
  return m;
}

// An element-backed message gets a reader_copy of its element. A compact one gets a record over
// the bytes after the header, flagged as not owning that buffer.
BerElement message_reader(const LDAPMessage* m) noexcept {
  if (m->ber != nullptr) return ber::reader_copy(m->ber);
  BerElement reader;
  std::memset(static_cast<void*>(&reader), 0, sizeof(reader));
  init_message_reader(m, &reader);
  reader.tag = LBER_DEFAULT;
  reader.options = m->compact_options;
  reader.flags = ber::kFlagBufferNotOwned;
  return reader;
}

void free_message(LDAPMessage* m) noexcept {
  if (m == nullptr) return;
  // A compact message has a null ber, so its record and bytes go together in the single mem_free.
  if (m->ber != nullptr) ber_free(m->ber, 1);
  mem_free(m);
}

LDAPMessage* chain_last(LDAPMessage* head) noexcept {
  if (head == nullptr) return nullptr;
  // A null tail means "walk from head". A set tail only shortens the walk, because the loop still
  // follows chain links past it.
  LDAPMessage* last = head->tail != nullptr ? head->tail : head;
  while (last->chain != nullptr) last = last->chain;
  return last;
}

void chain_append(LDAPMessage* head, LDAPMessage* m) noexcept {
  LDAPMessage* last = chain_last(head);
  last->chain = m;
  LDAPMessage* end = m;
  while (end->chain != nullptr) end = end->chain;
  head->tail = end;
}

}  // namespace almanac

// Returns the type of the last message freed, or 0 when lm is null.
extern "C" int LDAP_CALL ldap_msgfree(LDAPMessage* lm) {
  int type = 0;
  while (lm != nullptr) {
    LDAPMessage* next = lm->chain;
    type = lm->msgtype;
    almanac::free_message(lm);
    lm = next;
  }
  return type;
}

extern "C" int LDAP_CALL ldap_msgid(LDAPMessage* lm) { return lm == nullptr ? -1 : lm->msgid; }

extern "C" int LDAP_CALL ldap_msgtype(LDAPMessage* lm) { return lm == nullptr ? -1 : lm->msgtype; }

extern "C" int LDAP_CALL ldap_count_messages(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return -1;
  int n = 0;
  for (; chain != nullptr; chain = chain->chain) ++n;
  return n;
}

extern "C" LDAPMessage* LDAP_CALL ldap_first_message(LDAP* ld, LDAPMessage* chain) {
  return ld == nullptr ? nullptr : chain;
}

extern "C" LDAPMessage* LDAP_CALL ldap_next_message(LDAP* ld, LDAPMessage* msg) {
  if (ld == nullptr || msg == nullptr) return nullptr;
  return msg->chain;
}

extern "C" void LDAP_CALL ldap_add_result_entry(LDAPMessage** list, LDAPMessage* e) {
  if (list == nullptr || e == nullptr) return;
  // The pushed message becomes the head; its tail hint is recomputed on use.
  e->chain = *list;
  e->tail = nullptr;
  *list = e;
}

// After any removal the head's tail is cleared, since e may have been that tail; chain_last then
// walks from the head.
extern "C" LDAPMessage* LDAP_CALL ldap_delete_result_entry(LDAPMessage** list, LDAPMessage* e) {
  if (list == nullptr || e == nullptr) return nullptr;
  LDAPMessage* prev = nullptr;
  for (LDAPMessage* m = *list; m != nullptr; prev = m, m = m->chain) {
    if (m != e) continue;
    if (prev == nullptr) {
      *list = m->chain;
      if (*list != nullptr) (*list)->tail = nullptr;
    } else {
      prev->chain = m->chain;
      if (*list != nullptr) (*list)->tail = nullptr;
    }
    m->chain = nullptr;
    m->tail = nullptr;
    return m;
  }
  return nullptr;
}
