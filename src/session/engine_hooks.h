// The session layer's filling of the engine's hooks (engine/hooks.h).
#ifndef ALMANAC_SESSION_ENGINE_HOOKS_H
#define ALMANAC_SESSION_ENGINE_HOOKS_H

namespace almanac {

// Installs the hooks through which the engine reaches the memory cache, the
// legacy cache hooks and the rebinding of referral connections. ldap_init
// calls it for every handle it makes.
void install_session_hooks() noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_ENGINE_HOOKS_H
