// The engine's hooks: the points where the layers above it (the caches and
// the rebinding of new connections, filled in by the session layer when a
// handle is made) take part in the engine's work without the engine calling
// up into them. Every hook is optional; a null entry does nothing.
//
// Each hook runs exactly where, and under exactly the locks, the engine
// held when it called those layers itself; the hook must not take a lock
// that comes earlier in the order LOCK_RESULT, LOCK_CONNECTIONS,
// LOCK_REQUESTS, then the short inner locks.
#ifndef ALMANAC_ENGINE_HOOKS_H
#define ALMANAC_ENGINE_HOOKS_H

#include "ldap.h"

namespace almanac {

struct ServerConnection;

struct EngineHooks {
  // Before ldap_result waits for msgid (LOCK_RESULT held): may answer from
  // a cache. Returns true when ldap_result must return *rc now.
  bool (*before_wait)(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result,
                      int* rc) noexcept;
  // A message just read from a connection, before it is handed out or
  // queued (LOCK_RESULT held).
  void (*on_arrival)(LDAP* ld, LDAPMessage* m) noexcept;
  // ldap_result hands out a search entry or result that came from a server
  // (LOCK_RESULT held); final is 1 when the chain ends the search.
  void (*on_hand_out)(LDAP* ld, int msgid, int final, const LDAPMessage* chain) noexcept;
  // The request msgid was abandoned (LOCK_CONNECTIONS and LOCK_REQUESTS
  // held).
  void (*on_abandon)(LDAP* ld, int msgid) noexcept;
  // A new connection opened for a referral needs binding (LOCK_CONNECTIONS
  // held; the connection is already in the handle's list). Returns 0 or the
  // failing code, which drops the connection.
  int (*bind_new_connection)(LDAP* ld, ServerConnection* c) noexcept;
};

// Installs the hooks for every handle. The table must outlive the process's
// use of the library; installing the same table again is harmless.
void install_engine_hooks(const EngineHooks* hooks) noexcept;

// The installed hooks (a table of null entries before any installation).
[[nodiscard]] const EngineHooks& engine_hooks() noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_HOOKS_H
