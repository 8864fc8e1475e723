// Server connections and the server endpoints they are made to: the
// records, opening the default connection and further ones for referrals,
// and releasing them.
#ifndef ALMANAC_ENGINE_CONNECTION_H
#define ALMANAC_ENGINE_CONNECTION_H

#include <atomic>
#include <cstdint>

#include "core/handle.h"
#include "lber.h"
#include "ldap.h"

namespace almanac {

// Connection status values.
inline constexpr int32_t CONNECTION_CONNECTED = 3;
inline constexpr int32_t CONNECTION_LOST = 4;

// What a connection's searches run as, for the memory cache: nobody
// (never bound, or the last bind failed), not known yet (a bind is under
// way), the DN of a completed simple bind, or a SASL identity.
inline constexpr int32_t IDENTITY_ANONYMOUS = 0;
inline constexpr int32_t IDENTITY_BINDING = 1;
inline constexpr int32_t IDENTITY_SIMPLE = 2;
inline constexpr int32_t IDENTITY_SASL = 3;

// Endpoint flag: the connection must be secure.
inline constexpr int32_t ENDPOINT_SECURE = 1;

// One server to connect to. Lists are singly linked and owned by whoever
// holds them.
struct ServerEndpoint {
  char* host;  // a host list (see ldap_x_hostlist_first); null: the local host
  int32_t port;
  int32_t flags;  // ENDPOINT_SECURE
  ServerEndpoint* next;
};

// One connection to a server, shared (by reference count) by every request
// sent on it. Guarded by LOCK_CONNECTIONS.
struct ServerConnection {
  Sockbuf* sockbuf;          // the handle's own for the default connection
  BerElement* partial;       // the incoming message being assembled
  int32_t protocol_version;  // version spoken on this connection
  int32_t refcount;          // requests on it, +1 while default, +1 while binding
  int32_t last_used;         // seconds, low 32 bits, of the last reference change
  int32_t status;            // CONNECTION_*
  ServerEndpoint* server;    // the endpoint it is connected to (owned)
  char* bound_dn;            // DN of the last successful bind, or null
  int32_t bound;             // 1 after a successful bind
  int32_t identity;          // IDENTITY_*
  ServerConnection* next;    // the handle's connection list
  // Library-internal: the socket argument an extended connect stored, kept
  // here so the polling record can match the connection.
  void* socket_argument;
  int64_t descriptor;
  // Library-internal: read batching (engine/read_batching.h).
  int32_t streamed_entries;  // entries read in a row since the last other response
  int32_t low_water;         // the receive low-water mark set on the socket; 0: the usual
  // Library-internal: the host the built-in connect reached (owned), which
  // a TLS certificate is checked against.
  char* peer_host;
  int32_t peer_port;  // and its port (for the trace)
  // 1 while the library binds it on its own (a referral's or a recovered
  // connection's rebind): such binds do not change the handle's identity.
  int32_t rebinding;
};

// The protocol version the default connection speaks, 0 without one.
inline int32_t default_connection_version(LDAP* ld) noexcept {
  return std::atomic_ref<int32_t>(ld->default_connection_version).load(std::memory_order_relaxed);
}
inline void note_default_connection_version(LDAP* ld, int32_t version) noexcept {
  std::atomic_ref<int32_t>(ld->default_connection_version).store(version, std::memory_order_relaxed);
}

// Makes c (or null) the default connection. Its protocol version is kept
// beside it in the handle, where it is read without LOCK_CONNECTIONS (a
// connection may be released by another thread meanwhile, so it is never
// reached through the pointer without the lock).
// REQUIRES: LOCK_CONNECTIONS held.
inline void set_default_connection(LDAP* ld, ServerConnection* c) noexcept {
  ld->default_connection = c;
  note_default_connection_version(ld, c != nullptr ? c->protocol_version : 0);
}

// Opens the default connection. REQUIRES: LOCK_CONNECTIONS held. Returns 0
// or -1 with the error recorded.
[[nodiscard]] int open_default_connection(LDAP* ld, const char* hosts = nullptr) noexcept;

// Creates and (when connect is set) connects a connection to the first
// reachable endpoint of *endpoints (which is unlinked from the list). With
// bind set, binds it through the rebind callback. Null on failure, error
// recorded. REQUIRES: LOCK_CONNECTIONS held.
[[nodiscard]] ServerConnection* new_connection(LDAP* ld, ServerEndpoint** endpoints, bool use_own_sockbuf,
                                               bool connect, bool bind) noexcept;

// Drops a reference on c, or (force) tears it down at once: read interest
// removed, an unbind sent when asked and connected, socket closed, record
// freed. REQUIRES: LOCK_CONNECTIONS held.
void release_connection(LDAP* ld, ServerConnection* c, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        bool force, bool send_unbind) noexcept;

// Frees an endpoint list.
void free_endpoints(ServerEndpoint* list) noexcept;

// Whether an outstanding request is on c. Takes LOCK_REQUESTS.
[[nodiscard]] bool has_requests_on(LDAP* ld, const ServerConnection* c) noexcept;

// The connection whose Sockbuf is sb, or null. REQUIRES: LOCK_CONNECTIONS.
[[nodiscard]] ServerConnection* connection_for_sockbuf(LDAP* ld, Sockbuf* sb) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_CONNECTION_H
