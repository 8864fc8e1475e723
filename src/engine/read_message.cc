// Reading one message from a connection: framing it, finding the request
// it answers, noting a bind's outcome, referral processing, and handing
// the message to the caller or queueing it.
#include "engine/read_message.h"

#include "ber/element.h"
#include "ber/reuse.h"
#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/memory.h"
#include "engine/abandon.h"
#include "engine/decode.h"
#include "engine/hooks.h"
#include "engine/io_status.h"
#include "engine/message.h"
#include "engine/read_batching.h"
#include "engine/referral.h"
#include "engine/request.h"
#include "engine/wire_trace.h"
#include "platform/socket.h"

namespace almanac {
namespace {

// Whether a bind request used the simple method.
bool was_simple_bind(const OutstandingRequest* r) {
  BerElement reader;
  return seek_bind_method(r->request_ber, &reader) == LDAP_AUTH_SIMPLE;
}

// Records the outcome of a bind on the connection it was sent on.
void note_bind_result(LDAP* ld, OutstandingRequest* r, BerElement* ber) {
  ServerConnection* c = r->connection;
  if (c == nullptr) return;
  mem_free(c->bound_dn);
  c->bound_dn = nullptr;
  int code = -1;
  if (decode_ldap_result(ld, LDAP_RES_BIND, ber, &code, nullptr, nullptr, nullptr, nullptr) == LDAP_SUCCESS &&
      code == LDAP_SUCCESS) {
    c->bound = 1;
    c->bound_dn = r->bind_dn;
    r->bind_dn = nullptr;
    c->identity = was_simple_bind(r) ? IDENTITY_SIMPLE : IDENTITY_SASL;
  } else {
    c->bound = 0;
    // A SASL exchange that goes on keeps the identity open; any other
    // failed bind leaves the connection anonymous.
    c->identity = code == LDAP_SASL_BIND_IN_PROGRESS ? IDENTITY_BINDING : IDENTITY_ANONYMOUS;
  }
  if (engine_hooks().on_bind_result != nullptr) engine_hooks().on_bind_result(ld, r, code);
}

// Whether requests are outstanding on connection c and every one of them
// is a referral child. REQUIRES: LOCK_REQUESTS held.
bool carries_only_children(LDAP* ld, const ServerConnection* c) {
  bool any = false;
  for (const OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (r->connection != c || r->folded != 0) continue;
    if (r->parent == nullptr) return false;
    any = true;
  }
  return any;
}

// A connection that did not give a whole message. Nothing is lost when its
// socket merely has nothing more for now; otherwise the connection is
// lost: to the peer's close (or a read error), or to bytes that are not an
// LDAP message, after which the stream cannot be trusted any more.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
int handle_unframed(LDAP* ld, ServerConnection** connection, ber_tag_t tag) {
  ServerConnection* c = *connection;
  int err = get_io_errno(ld);
  if (tag == LBER_DEFAULT &&
      (err == platform::error_number(platform::NetError::kWouldBlock) || err == 11 /* EAGAIN */)) {
    return RESULT_NOTHING_YET;
  }
  const bool children_only = carries_only_children(ld, c);
  if (tracing(ld)) trace_connection_lost(ld, c, tag == LBER_DEFAULT ? err : -1);
  record_error(ld, tag == LBER_DEFAULT ? LDAP_SERVER_DOWN : LDAP_LOCAL_ERROR);
  mark_connection_lost(ld, c->sockbuf);
  if (children_only) {
    // Only referral children were waiting here: they are folded into
    // their parents, and a request tree this finishes has its result
    // queued. The caller goes on waiting for what it asked for. The
    // connection may have been released meanwhile.
    queue_lost_children(ld);
    *connection = nullptr;
    return RESULT_NOTHING_YET;
  }
  return -1;
}

// What a framed message is for, read from its message ID.
enum class Addressee { kRequest, kUnsolicited, kNobody, kUndecodable };

// Reads the message ID and finds the request it answers (*request).
// Responses to abandoned requests, and to nothing we asked for, are
// nobody's and are dropped without a trace.
Addressee find_addressee(LDAP* ld, BerElement* ber, OutstandingRequest** request) {
  ber_int_t id = 0;
  if (ber_get_int(ber, &id) == LBER_ERROR) return Addressee::kUndecodable;
  if (is_abandoned(ld, id)) return Addressee::kNobody;
  if (id == LDAP_RES_UNSOLICITED) return Addressee::kUnsolicited;
  *request = find_request(ld, id);
  return *request != nullptr ? Addressee::kRequest : Addressee::kNobody;
}

// The message handed out for ber. When the framing element came through
// unchanged and its connection lives on, the message is kept in exactly
// its own size and the element goes back to the connection to frame the
// next one: a search may deliver a great many entries that the
// application keeps until it frees them. Without memory for the copy the
// element itself is kept, as before. Null (ber freed, error recorded) when
// memory runs out.
LDAPMessage* message_for(LDAP* ld, ServerConnection* c, BerElement* ber, bool reuse_framing, int report_id,
                         int type) {
  LDAPMessage* m = nullptr;
  if (reuse_framing && c->partial == nullptr) {
    m = new_compact_message(report_id, type, ber);
    if (m != nullptr) {
      ber::reuse_for_framing(ber);
      c->partial = ber;
    }
  }
  if (m == nullptr) m = new_message(report_id, type, ber);
  if (m == nullptr) {
    ber_free(ber, 1);
    record_error(ld, LDAP_NO_MEMORY);
  }
  return m;
}

// Hands m to the caller when it is what the caller waits for and needs
// nothing after it; queues it otherwise.
int deliver(LDAP* ld, LDAPMessage* m, int msgid, int all, LDAPMessage** result) {
  if (auto* arrival = engine_hooks().on_arrival) arrival(ld, m);
  const int type = m->msgtype;
  bool wanted = msgid == LDAP_RES_ANY || msgid == m->msgid;
  if (wanted && type != LDAP_RES_SEARCH_RESULT &&
      (all == 0 || (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE))) {
    record_error(ld, LDAP_SUCCESS);
    *result = m;
    return type;
  }
  return queue_message(ld, m, wanted, all, result);
}

}  // namespace

void queue_lost_children(LDAP* ld) noexcept {
  for (;;) {
    BerElement* ber = nullptr;
    int type = 0;
    int report_id = 0;
    Settled settled = settle_lost_children(ld, &ber, &type, &report_id);
    if (settled == Settled::kHold) return;
    if (settled == Settled::kError) continue;
    LDAPMessage* m = new_message(report_id, type, ber);
    if (m == nullptr) {
      ber_free(ber, 1);
      record_error(ld, LDAP_NO_MEMORY);
      continue;
    }
    LDAPMessage* unused = nullptr;
    (void)queue_message(ld, m, false, 0, &unused);
  }
}

int read_one_message(LDAP* ld, int msgid, int all, ServerConnection** connection,
                     LDAPMessage** result) noexcept {
  ServerConnection* c = *connection;
  if (c->partial == nullptr && allocate_request_ber(ld, &c->partial) != LDAP_SUCCESS) return -1;

  set_io_errno(ld, 0);
  ber_len_t len = 0;
  ber_tag_t tag = ber_get_next(c->sockbuf, &len, c->partial);
  if (tag != LBER_SEQUENCE) return handle_unframed(ld, connection, tag);

  if (tracing(ld)) [[unlikely]]
    trace_incoming(ld, c, c->partial);
  BerElement* ber = c->partial;
  BerElement* const framing = ber;
  c->partial = nullptr;
  OutstandingRequest* r = nullptr;
  switch (find_addressee(ld, ber, &r)) {
    case Addressee::kUndecodable:
      ber_free(ber, 1);
      record_error(ld, LDAP_DECODING_ERROR);
      return -1;
    case Addressee::kNobody:
      ber_free(ber, 1);
      return RESULT_NOTHING_YET;
    case Addressee::kRequest:
    case Addressee::kUnsolicited:
      break;
  }
  ber_len_t op_len = 0;
  ber_tag_t op = ber_peek_tag(ber, &op_len);
  if (op == LBER_ERROR || op == LBER_DEFAULT) {
    ber_free(ber, 1);
    record_error(ld, LDAP_DECODING_ERROR);
    return -1;
  }
  int type = static_cast<int>(op);
  int report_id = LDAP_RES_UNSOLICITED;
  note_response_read(ld, c, type == LDAP_RES_SEARCH_ENTRY);
  if (r != nullptr) {
    report_id = r->root_msgid;
    r->response_type = type;
  }

  bool connection_kept = true;
  if (r != nullptr && type != LDAP_RES_SEARCH_ENTRY) {
    if (type == LDAP_RES_BIND && r->parent == nullptr) note_bind_result(ld, r, ber);
    // Referral processing examines every response but an entry: it may
    // follow referrals as child requests, fold a finished child into its
    // parents, and compose the final result of a finished request tree.
    Settled settled = settle_response(ld, r, &ber, c->protocol_version, &type, &report_id);
    // Connections may have been opened, bound or released meanwhile, this
    // one included: the caller must not go on with its list walk. The
    // default connection holds a reference of its own, so it is still
    // there if it is still the default.
    *connection = nullptr;
    connection_kept = ld->default_connection == c;
    if (settled == Settled::kHold) return RESULT_NOTHING_YET;
    if (settled == Settled::kError) return -1;
  }

  LDAPMessage* m = message_for(ld, c, ber, ber == framing && connection_kept, report_id, type);
  if (m == nullptr) return -1;
  return deliver(ld, m, msgid, all, result);
}

}  // namespace almanac
