// The result loop behind ldap_result: reading whole messages from the
// connections, matching them to outstanding requests, queueing what the
// caller does not want yet, and taking queued chains out again.
//
// Every step costs the same however many messages are already queued:
// chains keep a tail pointer, so appending an entry and checking whether a
// search is complete never walk the chain.
#ifndef ALMANAC_ENGINE_RESULT_LOOP_H
#define ALMANAC_ENGINE_RESULT_LOOP_H

#include "engine/request.h"
#include "ldap.h"

namespace almanac {

// Returned by the loop's steps when nothing is ready for the caller yet.
inline constexpr int RESULT_NOTHING_YET = -2;

// Takes a queued chain for msgid (LDAP_RES_ANY: any). With all set, a
// search is only taken once its final result is queued. With purge set,
// chains of abandoned IDs met on the way are freed. Returns the chain (or
// its head alone when all is 0) or null. Takes LOCK_REQUESTS and
// LOCK_RESPONSES.
[[nodiscard]] LDAPMessage* take_queued(LDAP* ld, int msgid, int all, bool purge) noexcept;

// Polls and reads until a response for msgid is complete, the time-out
// runs out (0, LDAP_TIMEOUT recorded) or an error happens (-1, recorded).
// A null timeout waits without limit. Returns the message type on success.
[[nodiscard]] int wait_for_message(LDAP* ld, int msgid, int all, struct timeval* timeout,
                                   LDAPMessage** result) noexcept;

// Reads and routes one message from *connection. Returns a message type
// with *result set, RESULT_NOTHING_YET, or -1 (error recorded). Sets
// *connection to null when the connection may have been released.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
[[nodiscard]] int read_one_message(LDAP* ld, int msgid, int all, ServerConnection** connection,
                                   LDAPMessage** result) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_RESULT_LOOP_H
