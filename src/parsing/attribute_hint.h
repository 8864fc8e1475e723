// Where an entry's attribute walk last stood. Applications almost always
// ask for the values of the attribute the walk has just handed them; the
// entry remembers where that attribute starts, and the value lookup reads
// it there instead of searching the attribute list from the top.
//
// A lookup from the top answers with the first attribute of the type, so
// a hint may only be taken when no earlier attribute has the same type.
// The walk vouches for that: its element carries a small filter of the
// types it has returned, and while it has followed every attribute from
// the first one it marks each type as verified that the filter has not
// seen, or that a comparison with the attributes before it shows to be
// new. Anything else (a repeated type, a walk element moved by hand)
// leaves the hint unverified, and the lookup searches as before.
#ifndef ALMANAC_PARSING_ATTRIBUTE_HINT_H
#define ALMANAC_PARSING_ATTRIBUTE_HINT_H

#include <atomic>
#include <cstdint>

#include "ber/element.h"
#include "engine/message.h"

namespace almanac {

// The hint word: the attribute's offset in the message (0 for none) and
// whether the walk verified it.
constexpr uint32_t kHintOffsetMask = 0x3fffffffU;
constexpr uint32_t kHintVerified = 0x40000000U;

// What an attribute walk's element carries after its record.
struct AttributeWalk {
  uint64_t seen[4];                 // one bit per type returned, by a hash of the type
  const unsigned char* list_start;  // the first attribute
  const unsigned char* next;        // where the next attribute starts; null once unverifiable
};

inline uint32_t load_hint(LDAPMessage* entry) noexcept {
  return std::atomic_ref<uint32_t>(entry->attribute_hint).load(std::memory_order_relaxed);
}

// A new walk element reading entry's bytes from its position, with its
// walk record; ldap_ber_free(ber, 0) releases both. Null when memory runs
// out.
[[nodiscard]] BerElement* new_attribute_walk(const LDAPMessage* entry) noexcept;

// Called when the walk element has just returned the attribute that
// starts at start and whose type is type (len bytes): updates the walk's
// record and the entry's hint.
void note_walk_step(LDAPMessage* entry, BerElement* walk, const unsigned char* start, const char* type,
                    size_t len) noexcept;

// Called once the walk has entered the attribute list: the next attribute
// is the first.
void start_walk(BerElement* walk) noexcept;

}  // namespace almanac

#endif  // ALMANAC_PARSING_ATTRIBUTE_HINT_H
