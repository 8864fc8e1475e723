// The wait behind ldap_result: polling the connections and reading whole
// messages (engine/read_message.h) until what the caller waits for is
// complete; queued responses are in engine/queued_results.h.
//
// Every step costs the same however many messages are already queued:
// chains keep a tail pointer, so appending an entry and checking whether a
// search is complete never walk the chain.
#ifndef ALMANAC_ENGINE_RESULT_LOOP_H
#define ALMANAC_ENGINE_RESULT_LOOP_H

#include "engine/queued_results.h"
#include "ldap.h"

namespace almanac {

// Polls and reads until a response for msgid is complete, the time-out
// runs out (0, LDAP_TIMEOUT recorded) or an error happens (-1, recorded).
// A null timeout waits without limit. Returns the message type on success.
[[nodiscard]] int wait_for_message(LDAP* ld, int msgid, int all, struct timeval* timeout,
                                   LDAPMessage** result) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_RESULT_LOOP_H
