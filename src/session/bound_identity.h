// The identity the default connection was last bound as, kept so that a
// recovered connection (engine/recovery.h, through the engine's hooks) is bound the same way again, and
// the rebind step that restores it on a new connection.
#ifndef ALMANAC_SESSION_BOUND_IDENTITY_H
#define ALMANAC_SESSION_BOUND_IDENTITY_H

#include <cstddef>

#include "engine/request.h"
#include "ldap.h"

namespace almanac {

// Notes the outcome (code) of a top-level bind request r: a success on the
// default connection sets the identity (a simple bind's password kept only
// with LDAP_OPT_X_RECOVERY_KEEP_PASSWORD), a failure leaves it anonymous.
// Binds the library makes itself (c->rebinding) and binds on other
// connections are ignored. REQUIRES: LOCK_CONNECTIONS held.
void note_bind_outcome(LDAP* ld, const OutstandingRequest* r, int code) noexcept;

// Whether restore_identity could restore the last identity (true for
// anonymous). Otherwise records LDAP_SERVER_DOWN with the reason.
[[nodiscard]] bool identity_restorable(LDAP* ld) noexcept;

// The rebind step of a new default connection c: binds it as the last
// bind did, through the application's rebind procedure when one is set,
// else by running the interactive SASL bind again, or the simple bind with
// the kept password. Returns LDAP_SUCCESS or the bind's code (recorded).
// REQUIRES: c is the default connection and LOCK_CONNECTIONS is held.
[[nodiscard]] int restore_identity(LDAP* ld, ServerConnection* c) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_BOUND_IDENTITY_H
