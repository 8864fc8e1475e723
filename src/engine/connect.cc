// Connecting a connection to the first reachable host of a host list, and
// closing it again. Without the application's extended connect function
// the built-in path resolves each name (the application's DNS lookup when
// one is installed, otherwise the system resolver, which knows IPv6 and
// IPv4) and tries every address in order with a bounded connect. When no
// host can be reached, the handle's error string says which were tried and
// why ("127.0.0.1:1: connection refused; nonexistent.invalid: name not
// found"); the code stays LDAP_CONNECT_ERROR.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/classic_io.h"
#include "engine/io_status.h"
#include "engine/request.h"
#include "lber.h"
#include "ldap.h"
#include "platform/error_number.h"
#include "platform/socket.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

using ExtConnect = LDAP_X_EXTIOF_CONNECT_CALLBACK;
using ExtClose = LDAP_X_EXTIOF_CLOSE_CALLBACK;
using DnsLookup = LDAP_DNSFN_GETHOSTBYNAME;

// Why each host of a walk could not be reached, as one text for the error
// string. Fixed size, so that reporting never needs an allocation; what
// does not fit is cut and marked with "...".
class ConnectReasons {
 public:
  void add(const char* host, int port, const char* why) noexcept {
    char item[320];
    bool bracket = port >= 0 && std::strchr(host, ':') != nullptr;
    if (port >= 0) {
      std::snprintf(item, sizeof item, "%s%s%s:%d: %s", bracket ? "[" : "", host,
                    bracket ? "]" : "", port, why);
    } else {
      std::snprintf(item, sizeof item, "%s: %s", host, why);
    }
    append(used_ == 0 ? "" : "; ");
    append(item);
  }
  // The text of a failed connect: the time-out, or the system's words for
  // the error number with a lower-case first letter.
  void add_connect_failure(const char* host, int port, int error, int timeout_ms) noexcept {
    char why[128];
    if (error == platform::error_number(platform::NetError::kTimedOut) && timeout_ms >= 0) {
      if (timeout_ms % 1000 == 0) {
        std::snprintf(why, sizeof why, "timed out after %d s", timeout_ms / 1000);
      } else {
        std::snprintf(why, sizeof why, "timed out after %d ms", timeout_ms);
      }
    } else if (!platform::error_number_text(error, why, sizeof why)) {
      std::snprintf(why, sizeof why, "error %d", error);
    } else if (why[0] >= 'A' && why[0] <= 'Z' && (why[1] < 'A' || why[1] > 'Z')) {
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    }
    add(host, port, why);
  }
  bool empty() const noexcept { return used_ == 0; }
  const char* text() const noexcept { return text_; }

 private:
  void append(const char* piece) noexcept {
    if (full_) return;
    size_t len = std::strlen(piece);
    constexpr size_t kLimit = sizeof text_ - 4;  // room kept for "..."
    if (used_ + len > kLimit) {
      size_t keep = kLimit - used_;
      std::memcpy(text_ + used_, piece, keep);
      std::memcpy(text_ + used_ + keep, "...", 4);
      used_ += keep + 3;
      full_ = true;
      return;
    }
    std::memcpy(text_ + used_, piece, len + 1);
    used_ += len;
  }

  char text_[512] = {};
  size_t used_ = 0;
  bool full_ = false;
};

// Resolves one host of a list into the addresses to try. Null means the
// walk must end, with the error recorded: a name that cannot be resolved
// ends the walk without trying the hosts after it.
platform::SocketAddress* addresses_for(LDAP* ld, const char* host, int port,
                                       ConnectReasons* reasons) {
  if (host[0] == '\0') {
    reasons->add("(empty host name)", -1, "name not found");
    return nullptr;
  }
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
    struct hostent* he =
        lookup(host, reinterpret_cast<struct hostent*>(entry), static_cast<char*>(buffer.get()),
               size, &status, ld->dns_fns.extra_argument);
    list = platform::addresses_from_host_entry(he, port);
  } else {
    list = platform::resolve_host(host, port);
  }
  if (list == nullptr) {
    record_error(ld, LDAP_CONNECT_ERROR);
    set_io_errno(ld, platform::error_number(platform::NetError::kHostUnreachable));
    reasons->add(host, -1, "name not found");
    if (tracing(ld)) trace_event(ld, "cannot connect to %s:%d: name not found", host, port);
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

// The engine's own connections: the socket is non-blocking from the start
// and stays so (connect_connection), with no mode switches around the
// connect.
platform::SocketHandle own_open(LDAP* ld, const platform::SocketAddress* a, bool, void*) {
  platform::SocketHandle s = platform::open_stream_socket(a, true);
  if (s == platform::kInvalidSocket) record_error(ld, LDAP_LOCAL_ERROR);
  return s;
}

int own_connect(LDAP* ld, platform::SocketHandle s, const platform::SocketAddress* a, void*) {
  return platform::connect_nonblocking(s, a, ld->connect_timeout);
}

const HostConnector kOwnSocketConnector = {own_open, own_connect, builtin_close, nullptr};

// Trace lines for one address tried: how long a connect took, or why it
// failed.
void trace_connected(LDAP* ld, const char* host, int port, const platform::SocketAddress* a,
                     int64_t started) {
  char address[160];
  if (!platform::address_text(a, address, sizeof address))
    std::snprintf(address, sizeof address, "?");
  const int64_t us = (trace_clock_ns() - started) / 1000;
  trace_event(ld, "connected to %s:%d (%s) in %lld.%03lld ms", host, port, address,
              static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
}

void trace_connect_failure(LDAP* ld, const char* host, int port, const platform::SocketAddress* a,
                           int error) {
  char address[160];
  if (!platform::address_text(a, address, sizeof address))
    std::snprintf(address, sizeof address, "?");
  char why[160];
  if (!platform::error_number_text(error, why, sizeof why))
    std::snprintf(why, sizeof why, "error %d", error);
  if (port < 0) {
    trace_event(ld, "cannot connect to %s: %s", host, why);
  } else {
    trace_event(ld, "cannot connect to %s:%d (%s): %s", host, port, address, why);
  }
}

// A local socket is named by its whole path, which may hold spaces and
// colons: it is never split like a host list. When it cannot be reached,
// the error string names the path and the reason, as for a host list.
int64_t connect_local(LDAP* ld, const char* path, bool secure, const HostConnector& connector) {
  ConnectReasons reasons;
  platform::SocketAddress* a = platform::make_local_address(path);
  if (a == nullptr) {
    set_io_errno(ld, platform::last_error());
    reasons.add(path, -1, "cannot be a local socket here (too long, or not supported)");
    record_error(ld, LDAP_CONNECT_ERROR, nullptr, reasons.text());
    return -1;
  }
  int64_t result = -1;
  platform::SocketHandle s = connector.open(ld, a, secure, connector.context);
  if (s != platform::kInvalidSocket) {
    if (connector.connect(ld, s, a, connector.context) == 0) {
      result = s;
      if (tracing(ld)) trace_event(ld, "connected to the local socket %s", path);
    } else {
      int saved = platform::last_error();
      connector.close(ld, s, connector.context);
      set_io_errno(ld, saved);
      if (tracing(ld)) trace_connect_failure(ld, path, -1, a, saved);
      reasons.add_connect_failure(path, -1, saved, ld->connect_timeout);
      record_error(ld, LDAP_CONNECT_ERROR, nullptr, reasons.text());
    }
  }
  platform::free_address_list(a);
  return result;
}

}  // namespace

bool is_local_socket_path(const char* host) noexcept { return host != nullptr && host[0] == '/'; }

const HostConnector kBuiltinConnector = {builtin_open, builtin_connect, builtin_close, nullptr};

int64_t connect_to_host_list(LDAP* ld, const char* host_list, int port, bool secure,
                             const HostConnector& connector, char** connected_host,
                             int* connected_port) noexcept {
  if (is_local_socket_path(host_list)) {
    int64_t s = connect_local(ld, host_list, secure, connector);
    if (s >= 0 && connected_host != nullptr) *connected_host = duplicate_string(host_list);
    return s;
  }
  char* host = nullptr;
  int host_port = 0;
  ldap_x_hostlist_status* status = nullptr;
  int rc = ldap_x_hostlist_first(host_list, port, &host, &host_port, &status);
  int64_t result = -1;
  bool stop = false;
  ConnectReasons reasons;
  while (rc == LDAP_SUCCESS && host != nullptr && !stop) {
    if (host_port < 0 || host_port > 65535) {
      // A port no socket can have: nothing at this host can be reached.
      reasons.add(host, host_port, "port out of range");
      mem_free(host);
      host = nullptr;
      rc = ldap_x_hostlist_next(&host, &host_port, status);
      continue;
    }
    platform::SocketAddress* list = addresses_for(ld, host, host_port, &reasons);
    if (list == nullptr) break;
    for (platform::SocketAddress* a = list; a != nullptr; a = platform::next_address(a)) {
      const int64_t started = tracing(ld) ? trace_clock_ns() : 0;
      platform::SocketHandle s = connector.open(ld, a, secure, connector.context);
      if (s == platform::kInvalidSocket) {
        // A socket that cannot be created ends the whole walk.
        reasons.add(host, host_port, "cannot create a socket");
        stop = true;
        break;
      }
      // Keepalive notices a peer that vanished while the connection was
      // idle; a refusal leaves the system's behaviour, which is no reason
      // to give up the connection.
      (void)platform::set_keepalive(s, ld->keepalive_idle, ld->keepalive_probes,
                                    ld->keepalive_interval);
      if (connector.connect(ld, s, a, connector.context) == 0) {
        result = s;
        if (tracing(ld)) trace_connected(ld, host, host_port, a, started);
        break;
      }
      int saved = platform::last_error();
      connector.close(ld, s, connector.context);
      set_io_errno(ld, saved);
      if (tracing(ld)) trace_connect_failure(ld, host, host_port, a, saved);
      reasons.add_connect_failure(host, host_port, saved, ld->connect_timeout);
    }
    platform::free_address_list(list);
    if (result >= 0) break;
    mem_free(host);
    host = nullptr;
    if (!stop) rc = ldap_x_hostlist_next(&host, &host_port, status);
  }
  if (rc != LDAP_SUCCESS) {
    record_error(ld, rc);
  } else if (result < 0) {
    record_error(ld, LDAP_CONNECT_ERROR, nullptr, reasons.empty() ? nullptr : reasons.text());
  }
  if (result >= 0 && connected_port != nullptr) *connected_port = host_port;
  if (result >= 0 && connected_host != nullptr) {
    *connected_host = host;
    host = nullptr;
  }
  mem_free(host);
  ldap_x_hostlist_statusfree(status);
  return result;
}

int connect_connection(LDAP* ld, ServerConnection* c, const char* host_list, int port,
                       bool secure) noexcept {
  int64_t descriptor;
  void* socket_argument = nullptr;
  char* host = nullptr;
  int connected_port = port;
  if (ld->ext_io.connect != nullptr) {
    auto connect = reinterpret_cast<ExtConnect>(ld->ext_io.connect);
    descriptor =
        connect(host_list, port, ld->connect_timeout, secure ? LDAP_X_EXTIOF_OPT_SECURE : 0,
                ld->ext_io.context, &socket_argument);
    if (tracing(ld)) {
      trace_event(ld, "the application's connect function %s %s:%d%s",
                  descriptor < 0 ? "failed for" : "connected to",
                  host_list != nullptr ? host_list : "localhost", port, secure ? " (secure)" : "");
    }
    if (descriptor < 0) return record_error(ld, LDAP_CONNECT_ERROR), -1;
  } else if (secure && !tls_built_in()) {
    // Nothing goes out: the connection could only be made in the clear.
    return record_error(ld, LDAP_CONNECT_ERROR, nullptr, kTlsNotBuiltIn), -1;
  } else {
    // Reads must never block: a server that stops in the middle of a
    // message would otherwise hold ldap_result past its time-out. Writes
    // wait for room explicitly (write_request). The socket is opened
    // non-blocking.
    descriptor = connect_to_host_list(ld, host_list, port, secure, kOwnSocketConnector, &host,
                                      &connected_port);
  }
  if (descriptor < 0) {
    // Whatever a lower step recorded, the caller sees one code; a failed
    // walk of the host list has recorded it with the reasons already.
    mem_free(host);
    if (current_error(ld) != LDAP_CONNECT_ERROR) record_error(ld, LDAP_CONNECT_ERROR);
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
  c->peer_port = connected_port;
  // On the built-in path a secure connection gets its TLS layer now; an
  // application's connect function made its own secure connection.
  if (secure && ld->ext_io.connect == nullptr && start_tls_session(ld, c->sockbuf, c->descriptor, host) != 0) {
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
  if (c->sockbuf != nullptr) {
    Sockbuf* sb = c->sockbuf;
    ber::close_layers(sb, c->status == CONNECTION_CONNECTED);
    // The unbind and the close notice leave in one send, if the socket
    // takes it now; nothing held outlives the socket.
    if (ber::has_held_output(sb)) (void)ber::send_held_output(sb);
    sb->held_length = 0;
    sb->hold_depth = 0;
  }
  if (ld->ext_io.close != nullptr) {
    auto close = reinterpret_cast<ExtClose>(ld->ext_io.close);
    (void)close(static_cast<int>(c->descriptor), c->socket_argument);
  } else {
    (void)platform::close_socket(c->descriptor);
  }
  c->descriptor = -1;
}

}  // namespace almanac
