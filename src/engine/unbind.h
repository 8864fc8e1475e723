// The unbind request, and the release of what the engine keeps for a
// handle (its requests, connections and queued responses), the engine's
// part of ending a handle.
#ifndef ALMANAC_ENGINE_UNBIND_H
#define ALMANAC_ENGINE_UNBIND_H

#include "lber.h"
#include "ldap.h"

namespace almanac {

// Sends an unbind request on sb. Returns 0, LDAP_NO_MEMORY,
// LDAP_ENCODING_ERROR or the control writer's code; a failed write records
// and returns LDAP_SERVER_DOWN.
[[nodiscard]] int send_unbind(LDAP* ld, Sockbuf* sb, LDAPControl** serverctrls, LDAPControl** clientctrls) noexcept;

// Frees every request, releases every connection (sending an unbind on each
// live one when send_unbind_requests is set; failures are ignored) and
// frees the queued responses. Takes LOCK_REQUESTS, then LOCK_CONNECTIONS,
// then LOCK_RESPONSES, one after the other.
void release_engine_state(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                          bool send_unbind_requests) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_UNBIND_H
