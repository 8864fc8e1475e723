// Recovery of a lost default connection (LDAP_OPT_X_RECOVERY). Before a
// request goes out on the default connection, one that is known lost, or
// that the server has closed while it was idle, is replaced: a new
// connection through the handle's host list (a host that just failed is
// tried last for a while), StartTLS when the lost one had it, and the
// identity of the last bind (through the engine's hooks). Requests that were in
// flight on the lost connection are never sent again; they end with
// LDAP_SERVER_DOWN.
#ifndef ALMANAC_ENGINE_RECOVERY_H
#define ALMANAC_ENGINE_RECOVERY_H

#include <cstddef>
#include <cstdint>

#include "ldap.h"

namespace almanac {

// A host whose connection was lost, and when (monotonic milliseconds).
struct LostHost {
  char* host;  // owned, or null for an empty slot
  int32_t port;
  int64_t when_ms;
};

inline constexpr int kLostHostSlots = 4;

// What recovery keeps of a handle. LOCK_OPTIONS. Every handle has one from
// ldap_init on (the defaults none), so that a bind is noted whether or not
// recovery is on at the time.
struct RecoveryState {
  // The identity of the default connection's last bind: IDENTITY_ANONYMOUS,
  // IDENTITY_SIMPLE or IDENTITY_SASL (engine/request.h); IDENTITY_BINDING
  // when it could not be noted, which no recovery restores.
  int32_t identity;
  bool sasl_repeatable;    // the SASL bind was interactive and can be run again
  char* bind_dn;           // owned, or null
  char* password;          // owned, only with LDAP_OPT_X_RECOVERY_KEEP_PASSWORD
  uint32_t password_length;
  // A lost default connection was dropped and no new one has been set up
  // yet: the next request must recover, never open a plain new one.
  bool pending;
  bool start_tls;  // the lost connection had StartTLS
  LostHost lost[kLostHostSlots];
  int32_t recoveries;  // completed recoveries, for LDAP_OPT_X_RECOVERY_COUNT
};

// What a recovery is for: an ordinary request (everything restored), a
// bind (which sets its own identity), or StartTLS (which the caller does).
enum class RecoveryPurpose { kRequest, kBind, kStartTls };

// Makes sure the default connection can carry a request, recovering it
// when recovery is on and it is lost. Returns 0, or -1 with the error
// recorded (LDAP_CONNECT_ERROR with every host's reason, StartTLS's or
// the bind's code, or LDAP_SERVER_DOWN when the identity cannot be
// restored); nothing is then sent. REQUIRES: the caller holds no handle
// lock that comes after LOCK_RESULT (see core/locks.h).
[[nodiscard]] int recover_default_connection(LDAP* ld, RecoveryPurpose purpose) noexcept;

// Allocates a new handle's record. False on allocation failure.
[[nodiscard]] bool create_recovery_state(LDAP* ld) noexcept;

// Frees the record, wiping a kept password first.
void release_recovery_state(LDAP* ld) noexcept;

// Notes that the last SASL bind was an interactive one, which can be run
// again with the stored interaction procedure. REQUIRES: LOCK_OPTIONS held.
void note_repeatable_sasl_bind(LDAP* ld) noexcept;

// Wipes and frees a kept password. REQUIRES: LOCK_OPTIONS held.
void forget_kept_password(LDAP* ld) noexcept;

// Overwrites n bytes so that the compiler cannot drop the stores.
void wipe_bytes(void* p, size_t n) noexcept;

// LDAP_OPT_X_RECOVERY_COUNT. REQUIRES: LOCK_OPTIONS held.
[[nodiscard]] int recovery_count(const LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_RECOVERY_H
