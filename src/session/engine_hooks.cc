// The engine's hooks as the session layer fills them: the legacy cache
// hooks before a wait and on arrival, the memory cache on hand-out and on
// abandon, and the rebinding of referral connections.
#include "session/engine_hooks.h"

#include "cache/legacy_hooks.h"
#include "cache/memcache.h"
#include "engine/hooks.h"
#include "session/rebind.h"

namespace almanac {
namespace {

void collect_for_memory_cache(LDAP* ld, int msgid, int final, const LDAPMessage* chain) noexcept {
  (void)cache_collect_results(ld, msgid, final, chain);
}

void forget_in_memory_cache(LDAP* ld, int msgid) noexcept { (void)cache_forget_request(ld, msgid); }

constexpr EngineHooks kSessionHooks = {
    legacy_cache_result,       // before_wait
    offer_to_legacy_cache,     // on_arrival
    collect_for_memory_cache,  // on_hand_out
    forget_in_memory_cache,    // on_abandon
    bind_new_connection,       // bind_new_connection
};

}  // namespace

void install_session_hooks() noexcept { install_engine_hooks(&kSessionHooks); }

}  // namespace almanac
