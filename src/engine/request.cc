// Outstanding requests: message IDs, request elements, sending a request on
// the right connection, and the request list's bookkeeping.
#include "engine/request.h"

#include <atomic>
#include <cstring>

#include "ber/sockbuf.h"
#include "controls/control.h"
#include "core/ascii.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/decode.h"
#include "engine/io_status.h"
#include "engine/message.h"
#include "engine/recovery.h"
#include "engine/request_index.h"
#include "engine/result_loop.h"
#include "engine/wire_trace.h"
#include "platform/socket.h"

namespace almanac {

int next_message_id(LDAP* ld) noexcept {
  HandleLock guard(ld, LOCK_MSGID);
  return ++ld->last_msgid;
}

int effective_version(LDAP* ld) noexcept {
  const int32_t version = default_connection_version(ld);
  return version != 0 ? version : ld->protocol_version;
}

int put_controls(LDAP* ld, LDAPControl** list, int close_message, BerElement* ber) noexcept {
  return put_controls_for_version(ld, effective_version(ld), list, close_message, ber);
}

int send_initial_request(LDAP* ld, int msgid, ber_tag_t request_tag, const char* dn, BerElement* ber) noexcept {
  return send_server_request(ld, ber, msgid, nullptr, nullptr, nullptr,
                             request_tag == LDAP_REQ_BIND ? dn : nullptr, 0);
}

OutstandingRequest* find_request(LDAP* ld, int msgid) noexcept { return find_indexed_request(ld, msgid); }

ServerConnection* connection_for_sockbuf(LDAP* ld, Sockbuf* sb) noexcept {
  for (ServerConnection* c = ld->connections; c != nullptr; c = c->next) {
    if (c->sockbuf == sb) return c;
  }
  return nullptr;
}

void mark_connection_lost(LDAP* ld, Sockbuf* sb) noexcept {
  for (OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (sb == nullptr || (r->connection != nullptr && r->connection->sockbuf == sb)) {
      r->status = REQUEST_CONNECTION_LOST;
      // Whoever waits next folds it into its parents (see ldap_result).
      if (r->parent != nullptr && r->folded == 0) {
        std::atomic_ref<int32_t>(ld->lost_children).store(1, std::memory_order_relaxed);
      }
      if (r->connection != nullptr && r->connection->status != CONNECTION_LOST) {
        r->connection->status = CONNECTION_LOST;
        remove_interest(ld, r->connection);
      }
    }
  }
  // A connection with no request on it is marked too, so that the next
  // request sent on it is refused rather than written into a dead socket.
  if (sb != nullptr) {
    ServerConnection* c = connection_for_sockbuf(ld, sb);
    if (c != nullptr && c->status != CONNECTION_LOST) {
      c->status = CONNECTION_LOST;
      remove_interest(ld, c);
    }
  } else {
    for (ServerConnection* c = ld->connections; c != nullptr; c = c->next) {
      if (c->status != CONNECTION_LOST) {
        c->status = CONNECTION_LOST;
        remove_interest(ld, c);
      }
    }
  }
}

int write_request(LDAP* ld, Sockbuf* sb, BerElement* ber, bool free_element, bool broken_pipe,
                  TraceMark* mark) noexcept {
  if (tracing(ld)) [[unlikely]]
    trace_outgoing(ld, sb, ber, mark);
  const int would_block = platform::error_number(platform::NetError::kWouldBlock);
  const int pipe = platform::error_number(platform::NetError::kBrokenPipe);
  for (;;) {
    set_io_errno(ld, 0);
    // The element is freed only after a complete write or a final failure,
    // so that a retry can continue where the last attempt stopped.
    if (ber_flush(sb, ber, 0) == 0) {
      if (free_element) ber_free(ber, 1);
      return 0;
    }
    int err = get_io_errno(ld);
    if (err == would_block || err == 11 /* EAGAIN on most systems */) {
      // The built-in sockets do not block: wait for room, then go on where
      // the last attempt stopped. An application's I/O functions are simply
      // called again.
      if (ld->ext_io.write == nullptr) {
        LBER_SOCKET d = -1;
        if (ber_sockbuf_get_option(sb, SOCKBUF_OPTION_DESCRIPTOR, &d) == 0 && d >= 0) {
          (void)platform::wait_writable(d, -1);
        }
      }
      continue;
    }
    if (tracing(ld)) trace_write_failed(ld, sb, err);
    if (!(broken_pipe && err == pipe)) {
      HandleLock requests(ld, LOCK_REQUESTS);
      mark_connection_lost(ld, sb);
    }
    if (free_element) ber_free(ber, 1);
    return -1;
  }
}

int send_held_writes(LDAP* ld, ServerConnection* c) noexcept {
  Sockbuf* sb = c->sockbuf;
  if (sb == nullptr || !ber::has_held_output(sb)) return 0;
  const int would_block = platform::error_number(platform::NetError::kWouldBlock);
  for (;;) {
    set_io_errno(ld, 0);
    if (ber::send_held_output(sb) == 0) return 0;
    int err = get_io_errno(ld);
    if ((err == would_block || err == 11 /* EAGAIN */) && ld->ext_io.write == nullptr &&
        c->descriptor >= 0) {
      (void)platform::wait_writable(c->descriptor, -1);
      continue;
    }
    if (tracing(ld)) trace_write_failed(ld, sb, err);
    HandleLock requests(ld, LOCK_REQUESTS);
    mark_connection_lost(ld, sb);
    return -1;
  }
}

namespace {

void unlink_request(LDAP* ld, OutstandingRequest* r) {
  unindex_request(ld, r);
  if (r->prev != nullptr) {
    r->prev->next = r->next;
  } else if (ld->requests == r) {
    ld->requests = r->next;
  }
  if (r->next != nullptr) {
    r->next->prev = r->prev;
  } else if (ld->requests_tail == r) {
    ld->requests_tail = r->prev;
  }
  r->prev = r->next = nullptr;
}

// Drops the request's reference on its connection, tearing the connection
// down when it was the last.
void drop_connection_reference(LDAP* ld, ServerConnection* c) {
  if (c == nullptr) return;
  release_connection(ld, c, nullptr, nullptr, false, true);
}

bool is_linked(LDAP* ld, OutstandingRequest* r) {
  return r->prev != nullptr || ld->requests == r;
}

}  // namespace

void free_request(LDAP* ld, OutstandingRequest* r, bool release) noexcept {
  if (r == nullptr) return;
  if (r->parent != nullptr) {
    // Unlink it from the parent's list of children.
    OutstandingRequest** link = &r->parent->first_child;
    while (*link != nullptr && *link != r) link = &(*link)->next_sibling;
    if (*link == r) *link = r->next_sibling;
    --r->parent->outstanding_children;
  }
  while (r->first_child != nullptr) {
    OutstandingRequest* child = r->first_child;
    free_request(ld, child, release);
  }
  if (release) drop_connection_reference(ld, r->connection);
  if (is_linked(ld, r)) unlink_request(ld, r);
  if (r->request_ber != nullptr) ber_free(r->request_ber, 1);
  mem_free(r->error_text);
  mem_free(r->matched_dn);
  mem_free(r->bind_dn);
  ldap_controls_free(r->controls);
  mem_free(r);
}

namespace {

bool endpoint_matches(const ServerEndpoint* a, const ServerEndpoint* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->port != b->port || a->flags != b->flags) return false;
  if (a->host == nullptr || b->host == nullptr) return a->host == b->host;
  return equal_ignoring_ascii_case(a->host, b->host);
}

int32_t now_seconds() { return static_cast<int32_t>(platform::monotonic_seconds() & 0xffffffff); }

// Looks for a notice of disconnection after a write found the peer gone.
// Returns true when one was read (the handle's error is then the notice's).
bool read_disconnection_notice(LDAP* ld) {
  LDAPMessage* m = nullptr;
  struct timeval zero = {0, 0};
  // The peer is gone, so whatever it sent before closing is already here:
  // a zero wait reads it without the risk of blocking.
  int type = wait_for_message(ld, LDAP_RES_UNSOLICITED, 1, &zero, &m);
  bool notice = false;
  if (type == LDAP_RES_EXTENDED && m != nullptr) {
    char* oid = nullptr;
    if (parse_extended_response(ld, m, &oid, nullptr) == LDAP_SUCCESS && oid != nullptr &&
        std::strcmp(oid, LDAP_NOTICE_OF_DISCONNECTION) == 0) {
      notice = true;
    }
    mem_free(oid);
  }
  ldap_msgfree(m);
  return notice;
}

// A connection already open to one of a referral's endpoints, or a new one
// to the first that answers. The endpoint list is freed. With bind_flag
// set, the child is counted on its parent before the new connection binds
// (*counted_early), so that the parent cannot complete meanwhile.
// REQUIRES: LOCK_CONNECTIONS held.
ServerConnection* connection_for_endpoints(LDAP* ld, ServerEndpoint* endpoints, OutstandingRequest* parent,
                                           int bind_flag, bool* counted_early) {
  ServerConnection* c = nullptr;
  for (ServerConnection* k = ld->connections; k != nullptr && c == nullptr; k = k->next) {
    for (ServerEndpoint* e = endpoints; e != nullptr; e = e->next) {
      if (endpoint_matches(k->server, e)) {
        c = k;
        break;
      }
    }
  }
  if (c == nullptr) {
    if (bind_flag && parent != nullptr) {
      ++parent->outstanding_children;
      *counted_early = true;
    }
    c = new_connection(ld, &endpoints, false, true, bind_flag != 0);
  }
  free_endpoints(endpoints);
  return c;
}

// The default connection, opened now when the handle has none. A handle
// that must not reconnect by itself refuses anything but a bind then.
// Null with the handle's error set when there is none to be had.
// REQUIRES: LOCK_CONNECTIONS held.
ServerConnection* default_connection_for(LDAP* ld, const char* bind_dn) {
  if (ld->default_connection != nullptr) return ld->default_connection;
  bool refuse;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    refuse = bind_dn == nullptr && (ld->option_flags & OPTION_RECONNECT) != 0;
  }
  if (refuse) {
    record_error(ld, LDAP_SERVER_DOWN);
    return nullptr;
  }
  if (open_default_connection(ld) != 0) return nullptr;
  return ld->default_connection;
}

// A new record for a request about to go out on c, holding a reference on
// c. Null when memory runs out.
OutstandingRequest* new_request_record(ServerConnection* c, BerElement* ber, int msgid, const char* bind_dn) {
  auto* r = static_cast<OutstandingRequest*>(mem_calloc(1, sizeof(OutstandingRequest)));
  if (r == nullptr) return nullptr;
  char* dn_copy = nullptr;
  if (bind_dn != nullptr) {
    dn_copy = duplicate_string(bind_dn);
    if (dn_copy == nullptr) {
      mem_free(r);
      return nullptr;
    }
  }
  r->msgid = msgid;
  r->status = REQUEST_IN_PROGRESS;
  r->expects_response = 1;
  r->connection = c;
  r->request_ber = ber;
  r->bind_dn = dn_copy;
  if (dn_copy != nullptr) c->identity = IDENTITY_BINDING;
  ++c->refcount;
  c->last_used = now_seconds();
  return r;
}

// Lists r among the outstanding requests and, for a referral child, among
// its parent's children. REQUIRES: LOCK_REQUESTS held.
void list_request(LDAP* ld, OutstandingRequest* r, OutstandingRequest* parent, bool counted_early) {
  if (parent != nullptr) {
    if (!counted_early) ++parent->outstanding_children;
    r->root_msgid = parent->root_msgid;
    r->parent = parent;
    r->hop_count = parent->hop_count + 1;
    r->next_sibling = parent->first_child;
    parent->first_child = r;
  } else {
    r->root_msgid = r->msgid;
  }
  // Appended at the tail, so that sending costs the same however many
  // requests are outstanding.
  if (ld->requests == nullptr) {
    ld->requests = r;
  } else {
    ld->requests_tail->next = r;
    r->prev = ld->requests_tail;
  }
  ld->requests_tail = r;
  index_request(ld, r);
}

// After a failed write of r's request: the connection is lost, and r goes.
// When the peer closed the connection it may have said why first, with a
// notice of disconnection, which then is the handle's error.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
int fail_unsent_request(LDAP* ld, OutstandingRequest* r) {
  ServerConnection* c = r->connection;
  bool notice = false;
  if (get_io_errno(ld) == platform::error_number(platform::NetError::kBrokenPipe)) {
    notice = read_disconnection_notice(ld);
  }
  mark_connection_lost(ld, c->sockbuf);
  if (!notice) record_error(ld, LDAP_SERVER_DOWN);
  free_request(ld, r, true);
  return -1;
}

}  // namespace

int send_server_request(LDAP* ld, BerElement* ber, int msgid, OutstandingRequest* parent,
                        ServerEndpoint* endpoints, ServerConnection* connection, const char* bind_dn,
                        int bind_flag) noexcept {
  if (connection == nullptr && endpoints == nullptr && parent == nullptr &&
      recover_default_connection(
          ld, bind_dn != nullptr ? RecoveryPurpose::kBind : RecoveryPurpose::kRequest) != 0) {
    ber_free(ber, 1);
    return -1;
  }
  HandleLock connections(ld, LOCK_CONNECTIONS);
  bool counted_early = false;
  ServerConnection* c = connection;
  if (c == nullptr && endpoints != nullptr) {
    c = connection_for_endpoints(ld, endpoints, parent, bind_flag, &counted_early);
  } else if (c == nullptr) {
    c = default_connection_for(ld, bind_dn);
  }
  if (c == nullptr || c->status == CONNECTION_LOST) {
    ber_free(ber, 1);
    if (c != nullptr) record_error(ld, LDAP_SERVER_DOWN);
    if (counted_early) --parent->outstanding_children;
    return -1;
  }

  OutstandingRequest* r = new_request_record(c, ber, msgid, bind_dn);
  if (r == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    // A connection opened for this request alone has no other reference.
    if (c->refcount == 0) release_connection(ld, c, nullptr, nullptr, true, true);
    ber_free(ber, 1);
    if (counted_early) --parent->outstanding_children;
    return -1;
  }
  HandleLock requests(ld, LOCK_REQUESTS);
  list_request(ld, r, parent, counted_early);
  if (write_request(ld, c->sockbuf, ber, false, true, &r->trace) != 0) return fail_unsent_request(ld, r);
  if (parent == nullptr) {
    // Keep the request readable from its first byte, for referral chasing
    // to re-read it.
    ber_reset(ber, 1);
  }
  if (add_read_interest(ld, c) != 0) {
    free_request(ld, r, true);
    return -1;
  }
  record_error(ld, LDAP_SUCCESS);
  return msgid;
}

void free_endpoints(ServerEndpoint* list) noexcept {
  while (list != nullptr) {
    ServerEndpoint* next = list->next;
    mem_free(list->host);
    mem_free(list);
    list = next;
  }
}

}  // namespace almanac
