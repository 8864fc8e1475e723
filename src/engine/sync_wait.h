// The wait of a synchronous call: ldap_result for the whole response of
// one request, bounded by the handle's LDAP_OPT_TIMEOUT when the call has
// no time-out of its own. A wait that runs out abandons the request, so
// the server stops working on it and a late answer is dropped.
#ifndef ALMANAC_ENGINE_SYNC_WAIT_H
#define ALMANAC_ENGINE_SYNC_WAIT_H

#include "ldap.h"

namespace almanac {

// The handle's time-out for synchronous calls written into *storage, or
// null when it has none. Takes LOCK_OPTIONS.
[[nodiscard]] struct timeval* sync_timeout(LDAP* ld, struct timeval* storage) noexcept;

// Waits for all of msgid's response into *res. Returns what ldap_result
// returns, except that a wait that runs out abandons msgid, records
// LDAP_TIMEOUT and returns -1 (with *res null).
[[nodiscard]] int wait_for_sync_result(LDAP* ld, int msgid, LDAPMessage** res) noexcept;

// As wait_for_sync_result, for one step of setting a connection up (a
// SASL round): bounded by the connect time-out, or by the synchronous
// time-out when that is shorter, so that a server that stops answering in
// the middle of a bind cannot hold the caller longer than a connect would.
[[nodiscard]] int wait_for_setup_step(LDAP* ld, int msgid, LDAPMessage** res) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_SYNC_WAIT_H
