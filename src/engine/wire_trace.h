// Where the engine meets the protocol trace (trace/trace.h): the messages
// it writes and frames and what happens to its connections, described with
// the server each belongs to. Every caller tests tracing(ld) first, so none
// of this runs while the trace is off.
#ifndef ALMANAC_ENGINE_WIRE_TRACE_H
#define ALMANAC_ENGINE_WIRE_TRACE_H

#include "engine/request.h"
#include "trace/trace.h"

namespace almanac {

// A request about to be written on sb (the element holds the whole
// message). mark: the request's record, when it awaits a response.
// REQUIRES: LOCK_CONNECTIONS held.
void trace_outgoing(LDAP* ld, Sockbuf* sb, const BerElement* ber, TraceMark* mark) noexcept;

// A response framed on c (the element holds the message's contents),
// before it is routed. REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
void trace_incoming(LDAP* ld, const ServerConnection* c, const BerElement* ber) noexcept;

// The connection stopped delivering messages: error is the system's error
// number of the failed read, 0 when the server closed it, -1 when the
// bytes were not an LDAP message.
void trace_connection_lost(LDAP* ld, const ServerConnection* c, int error) noexcept;

// A write on sb failed with the system's error number error (0: unknown).
// REQUIRES: LOCK_CONNECTIONS held.
void trace_write_failed(LDAP* ld, Sockbuf* sb, int error) noexcept;

// The connection is being closed by this side.
void trace_connection_closed(LDAP* ld, const ServerConnection* c, bool unbind) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_WIRE_TRACE_H
