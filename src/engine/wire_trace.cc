// The engine's trace points: requests written, responses framed and
// connections lost or closed, each named by the server it concerns.
#include "engine/wire_trace.h"

#include <cstdio>

#include "ber/element.h"
#include "platform/error_number.h"

namespace almanac {

namespace {

// Where a connection goes: the host it reached and its endpoint's port.
void peer_of(const ServerConnection* c, const char** host, int* port) {
  *host = c != nullptr && c->server != nullptr ? c->server->host : nullptr;
  *port = c != nullptr && c->server != nullptr ? c->server->port : 0;
  // A peer address recorded on the connection overrides the configured server's host and port;
  // with neither, host is null and port 0.
  if (c != nullptr && c->peer_host != nullptr) {
    *host = c->peer_host;
    *port = c->peer_port;
  }
}

// A null host is shown as localhost.
const char* host_text(const char* host) { return host != nullptr ? host : "localhost"; }

}  // namespace

void trace_outgoing(LDAP* ld, Sockbuf* sb, const BerElement* ber, TraceMark* mark) noexcept {
  const char* host;
  int port;
  peer_of(connection_for_sockbuf(ld, sb), &host, &port);
  // The length is what has been written so far, position minus buffer, so the element must hold
  // the whole encoded message by now.
  trace_request(ld, host, port, ber->buffer, static_cast<size_t>(ber->position - ber->buffer),
                mark);
}

void trace_incoming(LDAP* ld, const ServerConnection* c, const BerElement* ber) noexcept {
  const char* host;
  int port;
  peer_of(c, &host, &port);
  ber_int_t id = -1;
  BerElement reader = ber::reader_copy(ber);
  // A copy rewound to the start reads the message ID without moving the caller's element.
  reader.position = reader.buffer;
  if (ber_get_int(&reader, &id) == LBER_ERROR) id = -1;
  // An ID of 0 or below, or one that failed to decode (-1), looks up no request, and the response
  // is traced without a request's mark.
  OutstandingRequest* r = id > 0 ? find_request(ld, id) : nullptr;
  trace_response(ld, host, port, ber->buffer, static_cast<size_t>(ber->end - ber->buffer),
                 r != nullptr ? &r->trace : nullptr);
}

void trace_connection_lost(LDAP* ld, const ServerConnection* c, int error) noexcept {
  const char* host;
  int port;
  peer_of(c, &host, &port);
  // 0, negative and positive values give the server's close, a malformed message and a failed read
  // with the system's text.
  if (error == 0) {
    trace_event(ld, "connection to %s:%d lost: closed by the server", host_text(host), port);
  } else if (error < 0) {
    trace_event(ld,
                "connection to %s:%d lost: the server sent something that is not an LDAP message",
                host_text(host), port);
  } else {
    char why[128] = "";
    if (!platform::error_number_text(error, why, sizeof why)) why[0] = '\0';
    trace_event(ld, "connection to %s:%d lost: read failed: %s (%d)", host_text(host), port, why,
                error);
  }
}

void trace_write_failed(LDAP* ld, Sockbuf* sb, int error) noexcept {
  const char* host;
  int port;
  peer_of(connection_for_sockbuf(ld, sb), &host, &port);
  char why[128] = "";
  // Error 0, or a number the platform has no text for, is shown as unknown.
  if (error == 0 || !platform::error_number_text(error, why, sizeof why)) std::snprintf(why, sizeof why, "unknown");
  trace_event(ld, "connection to %s:%d lost: write failed: %s (%d)", host_text(host), port, why, error);
}

void trace_connection_closed(LDAP* ld, const ServerConnection* c, bool unbind) noexcept {
  const char* host;
  int port;
  peer_of(c, &host, &port);
  // An unbind is named even when the connection was lost; c is dereferenced here, so unlike in
  // peer_of it must not be null.
  trace_event(ld, "connection to %s:%d closed%s", host_text(host), port,
              unbind                         ? " after an unbind"
              : c->status == CONNECTION_LOST ? " (it was lost)"
                                             : "");
}

}  // namespace almanac
