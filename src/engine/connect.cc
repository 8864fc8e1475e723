// Connecting a connection to the first reachable host of a host list, and
// closing it again. Without the application's extended connect function
// the built-in path resolves each name (the application's DNS lookup when
// one is installed, otherwise the system resolver, which knows IPv6 and
// IPv4) and tries every address in order with a bounded connect.
#include <cstdint>

#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/classic_io.h"
#include "engine/io_status.h"
#include "engine/request.h"
#include "lber.h"
#include "ldap.h"
#include "platform/socket.h"
#include "tls/tls.h"

namespace almanac {
namespace {

using ExtConnect = LDAP_X_EXTIOF_CONNECT_CALLBACK;
using ExtClose = LDAP_X_EXTIOF_CLOSE_CALLBACK;
using DnsLookup = LDAP_DNSFN_GETHOSTBYNAME;

// Resolves one host of a list into the addresses to try. Null means the
// walk must end, with the error recorded: a name that cannot be resolved
// ends the walk without trying the hosts after it.
platform::SocketAddress* addresses_for(LDAP* ld, const char* host, int port) {
  if (host[0] == '\0') return nullptr;
  platform::SocketAddress* list = platform::resolve_numeric(host, port);
  if (list != nullptr) return list;
  if (ld->dns_fns.lookup != nullptr) {
    int size = static_cast<int>(ld->dns_fns.buffer_size);
    if (size < 0) size = 0;
    MemBlock buffer(mem_alloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buffer.get() == nullptr) {
      record_error(ld, LDAP_NO_MEMORY);
      return nullptr;
    }
    // The lookup fills a host entry we provide; its layout is the system's,
    // so the platform layer owns both the record and its reading.
    alignas(16) unsigned char entry[256] = {};
    int status = 0;
    auto lookup = reinterpret_cast<DnsLookup>(ld->dns_fns.lookup);
    struct hostent* he = lookup(host, reinterpret_cast<struct hostent*>(entry), static_cast<char*>(buffer.get()),
                                size, &status, ld->dns_fns.extra_argument);
    list = platform::addresses_from_host_entry(he, port);
  } else {
    list = platform::resolve_host(host, port);
  }
  if (list == nullptr) {
    record_error(ld, LDAP_CONNECT_ERROR);
    set_io_errno(ld, platform::error_number(platform::NetError::kHostUnreachable));
  }
  return list;
}

// The built-in steps of a connection: a close-on-exec socket, a connect
// bounded by the handle's connect time-out, and close.
platform::SocketHandle builtin_open(LDAP* ld, const platform::SocketAddress* a, bool, void*) {
  // A secure connection is made secure after the connect (tls/tls.h).
  platform::SocketHandle s = platform::open_stream_socket(a);
  if (s == platform::kInvalidSocket) record_error(ld, LDAP_LOCAL_ERROR);
  return s;
}

int builtin_connect(LDAP* ld, platform::SocketHandle s, const platform::SocketAddress* a, void*) {
  return platform::connect_with_timeout(s, a, ld->connect_timeout);
}

void builtin_close(LDAP*, platform::SocketHandle s, void*) { (void)platform::close_socket(s); }

}  // namespace

const HostConnector kBuiltinConnector = {builtin_open, builtin_connect, builtin_close, nullptr};

int64_t connect_to_host_list(LDAP* ld, const char* host_list, int port, bool secure,
                             const HostConnector& connector, char** connected_host) noexcept {
  char* host = nullptr;
  int host_port = 0;
  ldap_x_hostlist_status* status = nullptr;
  int rc = ldap_x_hostlist_first(host_list, port, &host, &host_port, &status);
  int64_t result = -1;
  bool stop = false;
  while (rc == LDAP_SUCCESS && host != nullptr && !stop) {
    if (host_port < 0 || host_port > 65535) {
      // A port no socket can have: nothing at this host can be reached.
      mem_free(host);
      host = nullptr;
      rc = ldap_x_hostlist_next(&host, &host_port, status);
      continue;
    }
    platform::SocketAddress* list = addresses_for(ld, host, host_port);
    if (list == nullptr) break;
    for (platform::SocketAddress* a = list; a != nullptr; a = platform::next_address(a)) {
      platform::SocketHandle s = connector.open(ld, a, secure, connector.context);
      if (s == platform::kInvalidSocket) {
        // A socket that cannot be created ends the whole walk.
        stop = true;
        break;
      }
      if (connector.connect(ld, s, a, connector.context) == 0) {
        result = s;
        break;
      }
      int saved = platform::last_error();
      connector.close(ld, s, connector.context);
      set_io_errno(ld, saved);
    }
    platform::free_address_list(list);
    if (result >= 0) break;
    mem_free(host);
    host = nullptr;
    if (!stop) rc = ldap_x_hostlist_next(&host, &host_port, status);
  }
  if (rc != LDAP_SUCCESS) record_error(ld, rc);
  if (result >= 0 && connected_host != nullptr) {
    *connected_host = host;
    host = nullptr;
  }
  mem_free(host);
  ldap_x_hostlist_statusfree(status);
  return result;
}

int connect_connection(LDAP* ld, ServerConnection* c, const char* host_list, int port, bool secure) noexcept {
  int64_t descriptor;
  void* socket_argument = nullptr;
  char* host = nullptr;
  if (ld->ext_io.connect != nullptr) {
    auto connect = reinterpret_cast<ExtConnect>(ld->ext_io.connect);
    descriptor = connect(host_list, port, ld->connect_timeout,
                         secure ? LDAP_X_EXTIOF_OPT_SECURE : 0, ld->ext_io.context, &socket_argument);
  } else {
    descriptor = connect_to_host_list(ld, host_list, port, secure, kBuiltinConnector, &host);
    // Reads must never block: a server that stops in the middle of a
    // message would otherwise hold ldap_result past its time-out. Writes
    // wait for room explicitly (write_request).
    if (descriptor >= 0 && platform::set_nonblocking(descriptor, true) != 0) {
      (void)platform::close_socket(descriptor);
      descriptor = -1;
    }
  }
  if (descriptor < 0) {
    // Whatever a lower step recorded, the caller sees one code.
    mem_free(host);
    record_error(ld, LDAP_CONNECT_ERROR);
    return -1;
  }
  LBER_SOCKET d = descriptor;
  (void)ber_sockbuf_set_option(c->sockbuf, SOCKBUF_OPTION_DESCRIPTOR, &d);
  if (ld->ext_io.connect != nullptr) {
    (void)ber_sockbuf_set_option(c->sockbuf, SOCKBUF_OPTION_IO_ARGUMENT, socket_argument);
  }
  // The result loop polls before it reads; a read must not then wait for
  // the rest of a message that may never come, or the caller's time-out
  // would not hold.
  c->sockbuf->sockbuf_flags |= ber::kSockbufReadAvailableOnly;
  c->descriptor = descriptor;
  c->socket_argument = socket_argument;
  mem_free(c->peer_host);
  c->peer_host = host;
  // On the built-in path a secure connection gets its TLS layer now; an
  // application's connect function made its own secure connection.
  if (secure && ld->ext_io.connect == nullptr && start_tls_session(ld, c, host) != 0) {
    // The reason is recorded; the socket goes.
    (void)platform::close_socket(descriptor);
    c->descriptor = -1;
    mem_free(c->peer_host);
    c->peer_host = nullptr;
    return -1;
  }
  return 0;
}

void close_connection_socket(LDAP* ld, ServerConnection* c) noexcept {
  if (c->descriptor < 0) return;
  // Layers say goodbye (TLS's close notice) while the socket is still open.
  if (c->sockbuf != nullptr) ber::close_layers(c->sockbuf, c->status == CONNECTION_CONNECTED);
  if (ld->ext_io.close != nullptr) {
    auto close = reinterpret_cast<ExtClose>(ld->ext_io.close);
    (void)close(static_cast<int>(c->descriptor), c->socket_argument);
  } else {
    (void)platform::close_socket(c->descriptor);
  }
  c->descriptor = -1;
}

}  // namespace almanac
