// The steps every update operation (add, modify, delete, compare, rename)
// shares once its request is encoded: closing the message with its
// controls, handing it to the engine, the legacy cache hooks, and the
// synchronous wait.
#ifndef ALMANAC_OPERATIONS_UPDATE_H
#define ALMANAC_OPERATIONS_UPDATE_H

#include "ldap.h"

namespace almanac {

// Appends the server controls, closes the message and sends it. The element
// is freed on every failure before the send and belongs to the engine from
// the send on. Stores the send's result (the message ID or -1) through
// msgidp and returns LDAP_SUCCESS or the recorded error code.
[[nodiscard]] int finish_and_send(LDAP* ld, int msgid, ber_tag_t request_tag, const char* dn,
                                  BerElement* ber, LDAPControl** serverctrls, int* msgidp) noexcept;

// Records LDAP_ENCODING_ERROR after a failed ber_printf, frees the element
// and returns the code.
[[nodiscard]] int encoding_failed(LDAP* ld, BerElement* ber) noexcept;

// Waits without time limit for the result of msgid and returns the server's
// code (its matched DN and text recorded), freeing the result; or the
// recorded code when the wait fails.
[[nodiscard]] int wait_for_update(LDAP* ld, int msgid) noexcept;

// Runs a legacy cache hook of the handle, when the cache is enabled and the
// slot is filled, under LOCK_LEGACY_CACHE. Returns the hook's answer: a
// message ID under which the cache answers, or 0 to go on.
template <typename Hook, typename... Args>
int call_legacy_hook(LDAP* ld, void (*slot)(), Args... args) noexcept;

// Non-template parts of call_legacy_hook.
bool legacy_cache_enabled(LDAP* ld, void (*slot)()) noexcept;
void legacy_cache_lock(LDAP* ld, bool take) noexcept;

template <typename Hook, typename... Args>
int call_legacy_hook(LDAP* ld, void (*slot)(), Args... args) noexcept {
  if (!legacy_cache_enabled(ld, slot)) return 0;
  legacy_cache_lock(ld, true);
  int answer = reinterpret_cast<Hook>(slot)(ld, args...);
  legacy_cache_lock(ld, false);
  return answer;
}

}  // namespace almanac

#endif  // ALMANAC_OPERATIONS_UPDATE_H
