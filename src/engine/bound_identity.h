// The identity the default connection was last bound as, kept so that a
// recovered connection (engine/recovery.h) is bound the same way again, and
// the rebind step that restores it on a new connection.
#ifndef ALMANAC_ENGINE_BOUND_IDENTITY_H
#define ALMANAC_ENGINE_BOUND_IDENTITY_H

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

// Notes that the last SASL bind was an interactive one, which can be run
// again with the stored interaction procedure. REQUIRES: LOCK_OPTIONS held.
void note_repeatable_sasl_bind(LDAP* ld) noexcept;

// Wipes and frees a kept password. REQUIRES: LOCK_OPTIONS held.
void forget_kept_password(LDAP* ld) noexcept;

// Whether restore_identity could restore the last identity (true for
// anonymous). Otherwise records LDAP_SERVER_DOWN with the reason.
[[nodiscard]] bool identity_restorable(LDAP* ld) noexcept;

// The rebind step of a new default connection c: binds it as the last
// bind did, through the application's rebind procedure when one is set,
// else by running the interactive SASL bind again, or the simple bind with
// the kept password. Returns LDAP_SUCCESS or the bind's code (recorded).
// REQUIRES: c is the default connection and LOCK_CONNECTIONS is held.
[[nodiscard]] int restore_identity(LDAP* ld, ServerConnection* c) noexcept;

// Overwrites n bytes so that the compiler cannot drop the stores.
void wipe_bytes(void* p, size_t n) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_BOUND_IDENTITY_H
