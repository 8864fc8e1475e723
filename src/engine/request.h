// Outstanding requests, and the two steps through which every operation
// sends: allocate_request_ber to get an element to encode into, then
// send_initial_request to hand the encoded message to the engine. The
// connections requests are written on are in engine/connection.h.
//
// The usual pattern of an operation (bind, search, updates, extended):
//   int msgid = next_message_id(ld);
//   BerElement* ber;
//   if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return ...;   // 90 recorded
//   ber_printf(ber, "{it{...", msgid, LDAP_REQ_..., ...);             // 83 on failure
//   put_controls(ld, serverctrls, 1, ber);                            // closes the message
//   int rc = send_initial_request(ld, msgid, LDAP_REQ_..., dn, ber);  // owns ber from here
//   // rc is msgid, or -1 with the error recorded
#ifndef ALMANAC_ENGINE_REQUEST_H
#define ALMANAC_ENGINE_REQUEST_H

#include <cstdint>

#include "core/handle.h"
#include "core/request_ber.h"
#include "engine/connection.h"
#include "lber.h"
#include "ldap.h"
#include "trace/trace.h"

namespace almanac {

// Request status values.
inline constexpr int32_t REQUEST_IN_PROGRESS = 1;
inline constexpr int32_t REQUEST_CHILDREN_PENDING = 2;
inline constexpr int32_t REQUEST_CONNECTION_LOST = 5;

// One request written and not yet finished. Guarded by LOCK_REQUESTS.
struct OutstandingRequest {
  int32_t msgid;
  int32_t status;                // REQUEST_*
  int32_t outstanding_children;  // referral children not yet finished
  int32_t root_msgid;            // results are reported under this ID
  int32_t hop_count;             // 0 for a top-level request
  int32_t response_type;         // tag of the last response received
  int32_t expects_response;      // 1 for every request sent here
  int32_t result_code;           // gathered for the final result
  char* error_text;              // gathered for the final result (owned)
  char* matched_dn;              // gathered for the final result (owned)
  BerElement* request_ber;       // the encoded request (owned), readable from its start
  ServerConnection* connection;  // where it was written
  char* bind_dn;                 // for a bind: a copy of the DN
  OutstandingRequest* parent;
  OutstandingRequest* first_child;
  OutstandingRequest* next_sibling;
  OutstandingRequest* prev;  // the handle's request list
  OutstandingRequest* next;
  LDAPControl** controls;  // response controls gathered from children (owned)
  int32_t folded;          // 1 once its outcome has been folded into its parent
  int32_t child_failed;    // 1 while its gathered code is a child's error
  TraceMark trace;         // what the protocol trace keeps of it
};

// Takes the next message ID (under LOCK_MSGID). IDs start at 1.
[[nodiscard]] int next_message_id(LDAP* ld) noexcept;

// The protocol version in effect: the default connection's when there is
// one, else the handle's protocol_version.
[[nodiscard]] int effective_version(LDAP* ld) noexcept;

// Appends the Controls element for list (the handle's default server
// controls when list is null) as put_controls_for_version
// (controls/control.h) does for the version in effect, and closes the
// message when close_message is non-zero.
[[nodiscard]] int put_controls(LDAP* ld, LDAPControl** list, int close_message,
                               BerElement* ber) noexcept;

// Hands an encoded request to the engine: opens the default connection if
// needed, records the request and writes it. The element belongs to the
// engine from this call on (freed on failure). dn is remembered for binds
// (request_tag LDAP_REQ_BIND). Returns msgid, or -1 with the error recorded.
[[nodiscard]] int send_initial_request(LDAP* ld, int msgid, ber_tag_t request_tag, const char* dn,
                                       BerElement* ber) noexcept;

// The general form: with a parent (referral chasing), a list of endpoints
// to pick or open a connection from (consumed), or a given connection.
// bind_flag asks a new connection to be bound through the rebind callback.
[[nodiscard]] int send_server_request(LDAP* ld, BerElement* ber, int msgid, OutstandingRequest* parent,
                                      ServerEndpoint* endpoints, ServerConnection* connection,
                                      const char* bind_dn, int bind_flag) noexcept;

// Frees a request and its whole subtree, unlinking it from the handle's
// list; with release, drops each request's connection reference.
// REQUIRES: LOCK_REQUESTS held (and LOCK_CONNECTIONS when release is set).
void free_request(LDAP* ld, OutstandingRequest* r, bool release) noexcept;

// Marks every request on the connection using sb (every request when sb is
// null) lost, and its connection lost. REQUIRES: LOCK_REQUESTS held.
void mark_connection_lost(LDAP* ld, Sockbuf* sb) noexcept;

// The first request with that message ID, or null. REQUIRES: LOCK_REQUESTS.
[[nodiscard]] OutstandingRequest* find_request(LDAP* ld, int msgid) noexcept;

// Sends what the connection's Sockbuf holds back (a TLS handshake's last
// flight not yet followed by a request, or what a full socket refused),
// waiting for room on the built-in sockets. Called before waiting for the
// server, which may be waiting for those bytes. Returns 0, or -1 with the
// connection marked lost.
int send_held_writes(LDAP* ld, ServerConnection* c) noexcept;

// Writes an element on a connection, retrying while the socket would
// block. free_element frees the element afterwards (whatever the outcome).
// Returns 0 or -1 (the connection is then marked lost, unless broken_pipe
// is set and the peer closed it).
// With the trace on, the message is traced first (mark: the request's
// record, if any).
[[nodiscard]] int write_request(LDAP* ld, Sockbuf* sb, BerElement* ber, bool free_element,
                                bool broken_pipe, TraceMark* mark = nullptr) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_REQUEST_H
