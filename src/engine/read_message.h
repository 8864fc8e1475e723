// Reading one message from a connection and routing it: to the request it
// answers (through referral processing), to the caller when it is what the
// caller waits for, or onto the queue.
#ifndef ALMANAC_ENGINE_READ_MESSAGE_H
#define ALMANAC_ENGINE_READ_MESSAGE_H

#include "engine/connection.h"
#include "engine/queued_results.h"
#include "ldap.h"

namespace almanac {

// Reads and routes one message from *connection. Returns a message type
// with *result set, RESULT_NOTHING_YET, or -1 (error recorded). Sets
// *connection to null when the connection may have been released.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
[[nodiscard]] int read_one_message(LDAP* ld, int msgid, int all, ServerConnection** connection,
                                   LDAPMessage** result) noexcept;

// Folds the referral children lost with their connection into their
// parents and queues the final result of every request tree that this
// finishes. REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
void queue_lost_children(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_READ_MESSAGE_H
