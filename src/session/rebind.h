// Binding a connection the engine opened for a referral.
#ifndef ALMANAC_SESSION_REBIND_H
#define ALMANAC_SESSION_REBIND_H

#include "engine/request.h"
#include "ldap.h"

namespace almanac {

// Binds c through the rebind callback (or anonymously), falling back one
// protocol version at a time while the server answers with a protocol
// error; a callback that answers LDAP_AUTH_SASL has the connection bound as
// the handle's last interactive SASL bind was. Makes c the handle's default
// connection for the time of the bind. REQUIRES: LOCK_CONNECTIONS held.
// Returns 0 or the failing code.
[[nodiscard]] int bind_new_connection(LDAP* ld, ServerConnection* c) noexcept;

}  // namespace almanac

#endif  // ALMANAC_SESSION_REBIND_H
