// Server connections: opening the default connection, opening (and
// binding) further ones for referrals, and releasing them when their last
// reference goes.
#include "engine/connection.h"

#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/hooks.h"
#include "engine/io_status.h"
#include "engine/request.h"
#include "engine/unbind.h"
#include "engine/wire_trace.h"
#include "ldap.h"
#include "platform/socket.h"

namespace almanac {
namespace {

// Keeps the low 32 bits of the monotonic clock, which is what last_used stores.
int32_t now_seconds() { return static_cast<int32_t>(platform::monotonic_seconds() & 0xffffffff); }

// The handle's own Sockbuf is shared by a connection that uses it, so only a Sockbuf made for this
// connection is freed.
void free_connection_record(LDAP* ld, ServerConnection* c) {
  free_endpoints(c->server);
  if (c->sockbuf != nullptr && c->sockbuf != ld->sockbuf) ber_sockbuf_free(c->sockbuf);
  if (c->partial != nullptr) ber_free(c->partial, 1);
  mem_free(c->bound_dn);
  mem_free(c->peer_host);
  mem_free(c);
}

// Copies the handle's I/O settings into a connection's own Sockbuf.
void copy_io_settings(LDAP* ld, Sockbuf* sb) {
  // Copies the I/O functions only when the handle has at least one. Otherwise the new Sockbuf
  // keeps its defaults. The single read and write functions are copied separately after this.
  SockbufIoFunctions io = {};
  io.size = SOCKBUF_IO_FUNCTIONS_SIZE;
  if (ber_sockbuf_get_option(ld->sockbuf, SOCKBUF_OPTION_IO_FUNCTIONS, &io) == 0 &&
      (io.read != nullptr || io.write != nullptr || io.gather_write != nullptr)) {
    (void)ber_sockbuf_set_option(sb, SOCKBUF_OPTION_IO_FUNCTIONS, &io);
  }
  void* fn = nullptr;
  if (ber_sockbuf_get_option(ld->sockbuf, SOCKBUF_OPTION_READ_FUNCTION, &fn) == 0 && fn != nullptr) {
    (void)ber_sockbuf_set_option(sb, SOCKBUF_OPTION_READ_FUNCTION, fn);
  }
  fn = nullptr;
  if (ber_sockbuf_get_option(ld->sockbuf, SOCKBUF_OPTION_WRITE_FUNCTION, &fn) == 0 && fn != nullptr) {
    (void)ber_sockbuf_set_option(sb, SOCKBUF_OPTION_WRITE_FUNCTION, fn);
  }
}

}  // namespace

// With no hosts given, the handle's default host is used. If that is also null, the endpoint's
// host stays null. new_connection unlinks the endpoint that connects, so on failure free_endpoints
// frees whatever is still on the list.
int open_default_connection(LDAP* ld, const char* hosts) noexcept {
  auto* e = static_cast<ServerEndpoint*>(mem_calloc(1, sizeof(ServerEndpoint)));
  if (e == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if (hosts == nullptr) hosts = ld->default_host;
    if (hosts != nullptr) {
      e->host = duplicate_string(hosts);
      if (e->host == nullptr) {
        mem_free(e);
        return record_error(ld, LDAP_NO_MEMORY), -1;
      }
    }
    e->port = ld->default_port;
    e->flags = (ld->option_flags & OPTION_SECURE) != 0 ? ENDPOINT_SECURE : 0;
  }
  ServerEndpoint* list = e;
  ServerConnection* c = new_connection(ld, &list, true, true, false);
  if (c == nullptr) {
    free_endpoints(list);
    return -1;
  }
  set_default_connection(ld, c);
  // new_connection starts the count at 0, so the default connection holds one reference.
  ++c->refcount;
  return 0;
}

// With use_own_sockbuf the connection shares ld->sockbuf; otherwise it gets a fresh Sockbuf with
// the handle's I/O settings. Endpoints are tried in order. The first that connects is unlinked
// from the caller's list and becomes c->server, and the rest stay with the caller. If none
// connects, the record is freed and the error connect_connection recorded stands. Without connect,
// c->server stays null, yet the status is still set to connected.
ServerConnection* new_connection(LDAP* ld, ServerEndpoint** endpoints, bool use_own_sockbuf, bool connect,
                                 bool bind) noexcept {
  auto* c = static_cast<ServerConnection*>(mem_calloc(1, sizeof(ServerConnection)));
  if (c == nullptr) return record_error(ld, LDAP_NO_MEMORY), nullptr;
  c->descriptor = -1;
  if (use_own_sockbuf) {
    c->sockbuf = ld->sockbuf;
  } else {
    c->sockbuf = ber_sockbuf_alloc();
    if (c->sockbuf == nullptr) {
      mem_free(c);
      return record_error(ld, LDAP_NO_MEMORY), nullptr;
    }
  }
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if (!use_own_sockbuf) copy_io_settings(ld, c->sockbuf);
    c->protocol_version = ld->protocol_version;
  }

  if (connect) {
    ServerEndpoint** link = endpoints;
    while (*link != nullptr) {
      ServerEndpoint* e = *link;
      if (connect_connection(ld, c, e->host, e->port, (e->flags & ENDPOINT_SECURE) != 0) == 0) {
        *link = e->next;
        e->next = nullptr;
        c->server = e;
        break;
      }
      link = &e->next;
    }
    if (c->server == nullptr) {
      if (!use_own_sockbuf) ber_sockbuf_free(c->sockbuf);
      mem_free(c);
      return nullptr;
    }
  }

  c->status = CONNECTION_CONNECTED;
  c->last_used = now_seconds();
  // The connection is linked in before the bind hook runs, so a failed bind can go through
  // release_connection, which finds it, unlinks it and frees it without sending an unbind.
  c->next = ld->connections;
  ld->connections = c;

  if (bind && engine_hooks().bind_new_connection != nullptr &&
      engine_hooks().bind_new_connection(ld, c) != LDAP_SUCCESS) {
    release_connection(ld, c, nullptr, nullptr, true, false);
    return nullptr;
  }
  return c;
}

// A normal release only drops one reference and updates last_used while others remain. force skips
// the count entirely. The order matters: requests are detached first, then the unbind is queued
// behind a hold so it leaves with the layers' close output. The socket is closed before the record
// is unlinked and freed.
void release_connection(LDAP* ld, ServerConnection* c, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        bool force, bool send_unbind_request) noexcept {
  if (c == nullptr) return;
  if (!force) {
    --c->refcount;
    if (c->refcount > 0) {
      c->last_used = now_seconds();
      return;
    }
  }
  {
    // Requests still naming the connection (a forced release) lose it, so
    // that nothing is left pointing at the freed record; the next
    // ldap_result for them reports the connection lost.
    HandleLock requests(ld, LOCK_REQUESTS);
    for (OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
      if (r->connection == c) {
        r->connection = nullptr;
        r->status = REQUEST_CONNECTION_LOST;
      }
    }
  }
  remove_interest(ld, c);
  const bool unbind = c->status == CONNECTION_CONNECTED && send_unbind_request;
  // The unbind is held back to go out with whatever the layers write as
  // they close (close_connection_socket).
  if (unbind && c->sockbuf != nullptr) ber::hold_output(c->sockbuf, true);
  if (unbind) (void)send_unbind(ld, c->sockbuf, serverctrls, clientctrls);
  if (tracing(ld)) trace_connection_closed(ld, c, unbind);
  close_connection_socket(ld, c);
  // Bytes read ahead from the closed socket must not be taken for the next
  // connection's, when the handle's own Sockbuf is reused.
  if (c->sockbuf == ld->sockbuf) ber_sockbuf_free_data(c->sockbuf);
  ServerConnection** link = &ld->connections;
  while (*link != nullptr && *link != c) link = &(*link)->next;
  // A connection not on the list is still freed; only the unlink is skipped.
  if (*link == c) *link = c->next;
  if (ld->default_connection == c) set_default_connection(ld, nullptr);
  free_connection_record(ld, c);
}

// Matches by pointer only, under LOCK_REQUESTS. Requests already detached by a forced release no
// longer count.
bool has_requests_on(LDAP* ld, const ServerConnection* c) noexcept {
  HandleLock requests(ld, LOCK_REQUESTS);
  for (const OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (r->connection == c) return true;
  }
  return false;
}

}  // namespace almanac
