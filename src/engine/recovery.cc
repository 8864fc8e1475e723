// Recovery of a lost default connection: finding it lost before a request
// goes out, and setting up the next connection in its place.
#include "engine/recovery.h"

#include <cstring>

#include "ber/stream_layer.h"
#include "core/ascii.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/hooks.h"
#include "engine/classic_io.h"
#include "engine/connection.h"
#include "engine/request.h"
#include "engine/result_loop.h"
#include "platform/socket.h"
#include "trace/trace.h"

namespace almanac {
namespace {

// How long a host whose connection was lost goes to the end of the list.
constexpr int64_t kLostHostBackoffMs = 10000;

enum class Health { kGood, kLost, kUnclear };

// Whether the default connection can take a request. A connection that
// the server closed while idle is lost; one with bytes waiting and no
// request on it holds only what the server said as it went (a notice of
// disconnection, a TLS close), and one closed with requests on it may
// still hold their answers: both are unclear until those bytes are read.
// Connections made by the application's I/O functions are judged by what
// the library has seen of them only. REQUIRES: LOCK_CONNECTIONS held.
Health default_health(LDAP* ld) {
  const ServerConnection* c = ld->default_connection;
  if (c == nullptr) {
    HandleLock options(ld, LOCK_OPTIONS);
    return ld->recovery != nullptr && ld->recovery->pending ? Health::kLost : Health::kGood;
  }
  if (c->rebinding != 0) return Health::kGood;
  if (c->status == CONNECTION_LOST) return Health::kLost;
  if (c->status != CONNECTION_CONNECTED || c->descriptor < 0 || ld->ext_io.connect != nullptr ||
      ld->ext_io.read != nullptr) {
    return Health::kGood;
  }
  switch (platform::peek_peer_state(c->descriptor)) {
    case platform::PeerState::kQuiet:
      return Health::kGood;
    case platform::PeerState::kBytes:
      return has_requests_on(ld, c) ? Health::kGood : Health::kUnclear;
    case platform::PeerState::kClosed:
      return has_requests_on(ld, c) ? Health::kUnclear : Health::kLost;
  }
  return Health::kGood;
}

// Reads what has arrived on the default connection without waiting, so
// that answers and the end of the stream are taken in order. An
// unsolicited message read here (a notice of disconnection) is dropped:
// the connection it speaks of is being replaced.
void read_arrived(LDAP* ld) {
  for (int i = 0; i < 16; ++i) {
    struct timeval zero = {0, 0};
    LDAPMessage* m = nullptr;
    const int type = wait_for_message(ld, LDAP_RES_UNSOLICITED, 1, &zero, &m);
    ldap_msgfree(m);
    const ServerConnection* c = ld->default_connection;
    if (type <= 0 || c == nullptr || c->status != CONNECTION_CONNECTED) return;
  }
}

bool lost_recently(const RecoveryState* st, const char* host, int port, int64_t now) {
  for (const LostHost& h : st->lost) {
    if (h.host != nullptr && h.port == port && now - h.when_ms < kLostHostBackoffMs &&
        equal_ignoring_ascii_case(h.host, host)) {
      return true;
    }
  }
  return false;
}

void remember_lost_host(RecoveryState* st, const char* host, int port) {
  if (host == nullptr) return;
  LostHost* slot = &st->lost[0];
  for (LostHost& h : st->lost) {
    if (h.host == nullptr || h.when_ms < slot->when_ms) slot = &h;
    if (h.host != nullptr && h.port == port && equal_ignoring_ascii_case(h.host, host)) {
      slot = &h;
      break;
    }
  }
  char* copy = duplicate_string(host);
  if (copy == nullptr) return;  // it is only tried in its usual place
  mem_free(slot->host);
  slot->host = copy;
  slot->port = port;
  slot->when_ms = platform::monotonic_milliseconds();
}

// The handle's host list with the hosts lost recently moved to its end,
// each entry as written; null (nothing recorded) when the list is to be
// used as it is.
char* ordered_host_list(LDAP* ld) {
  HandleLock options(ld, LOCK_OPTIONS);
  const char* list = ld->default_host;
  const RecoveryState* st = ld->recovery;
  if (list == nullptr || st == nullptr || is_local_socket_path(list)) return nullptr;
  const size_t n = std::strlen(list);
  char* out = static_cast<char*>(mem_alloc(n + 2));
  char* token = static_cast<char*>(mem_alloc(n + 1));
  if (out == nullptr || token == nullptr) {
    mem_free(out);
    mem_free(token);
    return nullptr;
  }
  size_t used = 0;
  const int64_t now = platform::monotonic_milliseconds();
  bool moved = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* p = list; *p != '\0';) {
      const char* space = std::strchr(p, ' ');
      const size_t len = space != nullptr ? static_cast<size_t>(space - p) : std::strlen(p);
      std::memcpy(token, p, len);
      token[len] = '\0';
      p += len;
      while (*p == ' ') ++p;
      if (len == 0) continue;
      char* host = nullptr;
      int port = 0;
      ldap_x_hostlist_status* status = nullptr;
      bool late = false;
      if (ldap_x_hostlist_first(token, ld->default_port, &host, &port, &status) == LDAP_SUCCESS &&
          host != nullptr) {
        late = lost_recently(st, host, port, now);
      }
      mem_free(host);
      ldap_x_hostlist_statusfree(status);
      if (late) moved = true;
      if (late != (pass == 1)) continue;
      if (used != 0) out[used++] = ' ';
      std::memcpy(out + used, token, len);
      used += len;
    }
  }
  out[used] = '\0';
  mem_free(token);
  if (!moved) {
    mem_free(out);
    return nullptr;
  }
  return out;
}

// Drops the lost default connection c at once, noting what its successor
// needs. Its requests are marked lost and let go of it, so that the
// handle's own Sockbuf, which the successor uses, is cleared now: whoever
// waits for them gets LDAP_SERVER_DOWN. REQUIRES: LOCK_CONNECTIONS held.
void drop_lost_connection(LDAP* ld, ServerConnection* c) {
  {
    HandleLock requests(ld, LOCK_REQUESTS);
    mark_connection_lost(ld, c->sockbuf);
  }
  const bool secure_endpoint = c->server != nullptr && (c->server->flags & ENDPOINT_SECURE) != 0;
  const bool had_tls = ber::find_layer(c->sockbuf, ber::kLayerTls) != nullptr;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    RecoveryState* st = ld->recovery;
    st->pending = true;
    st->start_tls = had_tls && !secure_endpoint;
    remember_lost_host(st, c->peer_host, c->peer_port);
  }
  if (tracing(ld)) {
    trace_event(ld, "recovery: the connection to %s:%d is lost; a new one is set up",
                c->peer_host != nullptr ? c->peer_host : "?", c->peer_port);
  }
  set_default_connection(ld, nullptr);
  release_connection(ld, c, nullptr, nullptr, true, false);
}

// Sets up the successor of a lost default connection. Returns 0 or -1
// with the error recorded. REQUIRES: LOCK_RESULT and LOCK_CONNECTIONS held.
int set_up_successor(LDAP* ld, RecoveryPurpose purpose) {
  // Nothing is sent as anybody else: when the last identity cannot be
  // restored, no connection is even opened.
  const EngineHooks& hooks = engine_hooks();
  if (purpose == RecoveryPurpose::kRequest &&
      (hooks.identity_restorable == nullptr || !hooks.identity_restorable(ld))) {
    if (hooks.identity_restorable == nullptr) record_error(ld, LDAP_SERVER_DOWN);
    return -1;
  }
  bool start_tls;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    start_tls = ld->recovery->start_tls;
  }
  char* hosts = ordered_host_list(ld);
  const int opened = open_default_connection(ld, hosts);
  mem_free(hosts);
  if (opened != 0) return -1;
  ServerConnection* c = ld->default_connection;
  c->rebinding = 1;
  int rc = LDAP_SUCCESS;
  if (start_tls && purpose != RecoveryPurpose::kStartTls) {
    if (tracing(ld)) trace_event(ld, "recovery: repeating StartTLS");
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
  }
  if (rc == LDAP_SUCCESS && purpose == RecoveryPurpose::kRequest)
    rc = hooks.restore_identity != nullptr ? hooks.restore_identity(ld, c) : LDAP_SERVER_DOWN;
  if (ld->default_connection == c) c->rebinding = 0;
  if (rc != LDAP_SUCCESS) {
    if (tracing(ld)) trace_event(ld, "recovery failed: %d (%s)", rc, ldap_err2string(rc));
    if (ld->default_connection == c) {
      set_default_connection(ld, nullptr);
      release_connection(ld, c, nullptr, nullptr, true, false);
    }
    // The failing step's code and text stay recorded.
    if (current_error(ld) != rc) record_error(ld, rc);
    return -1;
  }
  {
    HandleLock options(ld, LOCK_OPTIONS);
    ld->recovery->pending = false;
    ++ld->recovery->recoveries;
  }
  if (tracing(ld)) {
    trace_event(ld, "recovery: the new connection to %s:%d is ready",
                c->peer_host != nullptr ? c->peer_host : "?", c->peer_port);
  }
  return 0;
}

}  // namespace

int recover_default_connection(LDAP* ld, RecoveryPurpose purpose) noexcept {
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if ((ld->option_flags & OPTION_RECOVERY) == 0 || ld->recovery == nullptr) return 0;
  }
  {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    if (default_health(ld) == Health::kGood) return 0;
  }
  // Replacing the connection may bind, which waits for results: the
  // result lock comes first.
  HandleLock result(ld, LOCK_RESULT);
  HandleLock connections(ld, LOCK_CONNECTIONS);
  Health health = default_health(ld);
  if (health == Health::kUnclear) {
    read_arrived(ld);
    health = default_health(ld);
  }
  if (health != Health::kLost) return 0;
  if (ld->default_connection != nullptr) drop_lost_connection(ld, ld->default_connection);
  return set_up_successor(ld, purpose);
}

bool create_recovery_state(LDAP* ld) noexcept {
  ld->recovery = static_cast<RecoveryState*>(mem_calloc(1, sizeof(RecoveryState)));
  if (ld->recovery == nullptr) return false;
  ld->recovery->identity = IDENTITY_ANONYMOUS;
  return true;
}

void release_recovery_state(LDAP* ld) noexcept {
  RecoveryState* st = ld->recovery;
  if (st == nullptr) return;
  forget_kept_password(ld);
  mem_free(st->bind_dn);
  for (LostHost& h : st->lost) mem_free(h.host);
  mem_free(st);
  ld->recovery = nullptr;
}

void note_repeatable_sasl_bind(LDAP* ld) noexcept {
  if (ld->recovery != nullptr && ld->recovery->identity == IDENTITY_SASL)
    ld->recovery->sasl_repeatable = true;
}

void forget_kept_password(LDAP* ld) noexcept {
  RecoveryState* st = ld->recovery;
  if (st == nullptr || st->password == nullptr) return;
  wipe_bytes(st->password, st->password_length);
  mem_free(st->password);
  st->password = nullptr;
  st->password_length = 0;
}

void wipe_bytes(void* p, size_t n) noexcept {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *b++ = 0;
}

int recovery_count(const LDAP* ld) noexcept {
  return ld->recovery != nullptr ? ld->recovery->recoveries : 0;
}

}  // namespace almanac
