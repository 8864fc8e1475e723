// Helpers shared by the entry, attribute and value readers.
#ifndef ALMANAC_PARSING_ENTRY_H
#define ALMANAC_PARSING_ENTRY_H

#include <cstring>

#include "ber/element.h"
#include "engine/message.h"
#include "ldap.h"

namespace almanac {

// True for a non-null message of type LDAP_RES_SEARCH_ENTRY.
inline bool is_entry(const LDAPMessage* m) noexcept {
  return m != nullptr && m->msgtype == LDAP_RES_SEARCH_ENTRY;
}

// Whether the n bytes at a and at b are equal without regard to ASCII
// case, as attribute types are compared.
inline bool equal_nocase(const char* a, const char* b, size_t n) noexcept {
  // Applications mostly ask with the very spelling the entry has.
  if (std::memcmp(a, b, n) == 0) return true;
  for (size_t i = 0; i < n; ++i) {
    char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Positions ber (a private copy of an entry's element) inside the entry's
// attribute list, and makes the list's end the element's end, so that a
// walk over the attributes can never run into the controls that follow
// the entry, nor past the message when the list's length is corrupt.
// Returns false on a decoding failure.
[[nodiscard]] bool enter_attribute_list(BerElement* ber) noexcept;

// Walks a chain from chain itself through the chain links: the number of
// messages of the given type, and the first of them (null when none).
[[nodiscard]] int count_messages_of_type(LDAPMessage* chain, int type) noexcept;
[[nodiscard]] LDAPMessage* first_message_of_type(LDAPMessage* chain, int type) noexcept;

}  // namespace almanac

#endif  // ALMANAC_PARSING_ENTRY_H
