// Abandoning requests: telling the server, dropping queued responses and
// remembering the message ID so late responses are discarded.
#ifndef ALMANAC_ENGINE_ABANDON_H
#define ALMANAC_ENGINE_ABANDON_H

#include <cstdint>

#include "ldap.h"

namespace almanac {

// Abandons msgid and its referral children: sends an abandon request when
// the request is in progress, frees it, drops queued responses and lists
// the ID as abandoned. Returns a result code (also recorded).
// Takes LOCK_CONNECTIONS and LOCK_REQUESTS.
[[nodiscard]] int abandon_request(LDAP* ld, int msgid, LDAPControl** serverctrls) noexcept;

// Removes the queued chain of msgid from the response list and frees it.
// Returns 0 when the chain held the operation's final result, -1 otherwise
// or when there was no chain. Takes LOCK_RESPONSES.
int discard_queued(LDAP* ld, int msgid) noexcept;

// True when msgid is in the handle's list of abandoned IDs. Takes
// LOCK_ABANDONED.
[[nodiscard]] bool is_abandoned(LDAP* ld, int msgid) noexcept;

// How many IDs have ever been listed as abandoned (a count that only
// grows). Takes LOCK_ABANDONED.
[[nodiscard]] uint32_t abandon_listing_count(LDAP* ld) noexcept;

// Removes one listing of msgid from the abandoned IDs. Takes LOCK_ABANDONED.
void forget_abandoned(LDAP* ld, int msgid) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_ABANDON_H
