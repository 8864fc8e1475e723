// The application's legacy cache hooks that the result reader calls: the
// result hook, asked before the reader waits on the network, and the add
// hook, offered every search entry that arrives. The operation hooks are
// called by the operations themselves (operations/update.h).
#ifndef ALMANAC_CACHE_LEGACY_HOOKS_H
#define ALMANAC_CACHE_LEGACY_HOOKS_H

#include "ldap.h"

namespace almanac {

// Asks the result hook, when the legacy cache is enabled and the hook is
// installed. Returns true when ldap_result must return *rc now: the hook
// answered (its non-zero result), or, with the cache-only strategy, it did
// not (0, with LDAP_TIMEOUT recorded).
[[nodiscard]] bool legacy_cache_result(LDAP* ld, int msgid, int all, struct timeval* timeout,
                                       LDAPMessage** result, int* rc) noexcept;

// Offers an arriving search entry to the add hook, when the legacy cache is
// enabled and the hook is installed: its DN and its attributes as
// LDAP_MOD_BVALUES modifications, plus a "cachedtime" one holding the time
// of arrival. The message ID given is -1: no result is to be sent. Other
// messages are not offered.
void offer_to_legacy_cache(LDAP* ld, LDAPMessage* m) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CACHE_LEGACY_HOOKS_H
