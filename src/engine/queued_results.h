// Responses the caller has not collected yet: queueing a message that has
// just been read onto its request's chain, and taking whole chains (or
// their heads) out again for ldap_result.
#ifndef ALMANAC_ENGINE_QUEUED_RESULTS_H
#define ALMANAC_ENGINE_QUEUED_RESULTS_H

#include "engine/message.h"
#include "ldap.h"

namespace almanac {

// Returned by the result loop's steps when nothing is ready for the caller
// yet.
inline constexpr int RESULT_NOTHING_YET = -2;

// Queues a deliverable message and, when that completes what the caller
// waits for (wanted), takes it out again into *result: the whole search
// with all set, its first message otherwise. Returns the type reported or
// RESULT_NOTHING_YET. REQUIRES: LOCK_REQUESTS held.
int queue_message(LDAP* ld, LDAPMessage* m, bool wanted, int all, LDAPMessage** result) noexcept;

// Takes a queued chain for msgid (LDAP_RES_ANY: any). With all set, a
// search is only taken once its final result is queued. With purge set,
// chains of abandoned IDs met on the way are freed. Returns the chain (or
// its head alone when all is 0) or null. Takes LOCK_REQUESTS and
// LOCK_RESPONSES.
[[nodiscard]] LDAPMessage* take_queued(LDAP* ld, int msgid, int all, bool purge) noexcept;

// The type ldap_result reports for a chain taken from the queue: a whole
// search (all set) is reported as its result, as when it completes while
// the caller waits, so the answer does not depend on timing.
[[nodiscard]] int reported_type(LDAPMessage* chain, int all) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_QUEUED_RESULTS_H
