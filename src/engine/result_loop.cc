// ldap_result and the loop behind it: polling the connections, framing
// whole messages, routing each to its request, queueing search entries
// until their search completes, and handing chains to the caller.
#include "engine/result_loop.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "ber/reuse.h"
#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/abandon.h"
#include "engine/decode.h"
#include "engine/hooks.h"
#include "engine/io_status.h"
#include "engine/message.h"
#include "engine/read_batching.h"
#include "engine/referral.h"
#include "engine/request.h"
#include "engine/response_queue.h"
#include "engine/wire_trace.h"
#include "platform/socket.h"

namespace almanac {
namespace {

bool is_search_response(int type) {
  return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE || type == LDAP_RES_SEARCH_RESULT;
}

// Detaches the head of a queued chain, leaving its successor in its place.
// REQUIRES: LOCK_RESPONSES held.
LDAPMessage* detach_head(LDAP* ld, LDAPMessage** link) {
  LDAPMessage* head = *link;
  LDAPMessage* successor = head->chain;
  if (successor == nullptr) {
    unlink_chain(ld, link);
  } else {
    replace_chain_head(ld, link, successor);
    successor->tail = head->tail == successor ? nullptr : head->tail;
  }
  head->chain = nullptr;
  head->next = nullptr;
  head->tail = nullptr;
  return head;
}

// Detaches a whole chain. REQUIRES: LOCK_RESPONSES held.
LDAPMessage* detach_chain(LDAP* ld, LDAPMessage** link) {
  LDAPMessage* head = unlink_chain(ld, link);
  head->tail = nullptr;
  return head;
}

// Converts a caller's time-out into milliseconds (-1: no limit).
int64_t timeout_ms(const struct timeval* tv) {
  if (tv == nullptr) return -1;
  if (tv->tv_sec < 0 || tv->tv_usec < 0) return 0;
  int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
  return ms;
}

int poll_wait(int64_t remaining_ms) {
  if (remaining_ms < 0) return -1;
  return remaining_ms > INT_MAX ? INT_MAX : static_cast<int>(remaining_ms);
}

bool has_unread_bytes(const ServerConnection* c) {
  return c->sockbuf != nullptr && ber::has_pending_input(c->sockbuf);
}

// Queues a deliverable message and, when that completes what the caller
// waits for, takes it out again. REQUIRES: LOCK_REQUESTS held.
int queue_message(LDAP* ld, LDAPMessage* m, bool wanted, int all, LDAPMessage** result) {
  HandleLock responses(ld, LOCK_RESPONSES);
  bool complete = m->msgtype == LDAP_RES_SEARCH_RESULT;
  LDAPMessage** link = queued_chain_link(ld, m->msgid);
  if (link == nullptr) {
    if (complete && wanted) {
      *result = m;
      record_error(ld, LDAP_SUCCESS);
      return m->msgtype;
    }
    m->tail = nullptr;
    push_chain(ld, m);
    return RESULT_NOTHING_YET;
  }
  LDAPMessage* head = *link;
  LDAPMessage* last = chain_last(head);
  if (last->msgtype == LDAP_RES_SEARCH_RESULT && last != head && !complete) {
    // A late entry for a search whose result is already queued goes before
    // that result, so the result stays last. This happens only with
    // referral children; the walk is over one chain, once.
    LDAPMessage* before = head;
    while (before->chain != last) before = before->chain;
    before->chain = m;
    m->chain = last;
  } else if (last->msgtype == LDAP_RES_SEARCH_RESULT && last == head && !complete) {
    m->chain = head;
    m->tail = head;
    replace_chain_head(ld, link, m);
    head = m;
  } else {
    chain_append(head, m);
  }
  if (complete && wanted) {
    if (all == 0) {
      LDAPMessage* first = detach_head(ld, link);
      record_error(ld, LDAP_SUCCESS);
      *result = first;
      return first->msgtype;
    }
    *result = detach_chain(ld, link);
    record_error(ld, LDAP_SUCCESS);
    return LDAP_RES_SEARCH_RESULT;
  }
  return RESULT_NOTHING_YET;
}

// Whether a bind request used the simple method (read from the request
// kept for referral chasing: message ID, the bind, its version and DN,
// then the method's tag).
bool was_simple_bind(const OutstandingRequest* r) {
  if (r->request_ber == nullptr) return false;
  BerElement reader = ber::reader_copy(r->request_ber);
  reader.position = reader.buffer;
  ber_int_t id = 0;
  ber_int_t version = 0;
  ber_len_t length = 0;
  if (ber_scanf(&reader, "{i{ix", &id, &version) == LBER_ERROR) return false;
  return ber_peek_tag(&reader, &length) == LDAP_AUTH_SIMPLE;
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

// The type ldap_result reports for a chain taken from the queue: a whole
// search (all set) is reported as its result, as when it completes while
// the caller waits, so the answer does not depend on timing.
int reported_type(LDAPMessage* chain, int all) {
  if (all != 0 && chain->chain != nullptr && chain_last(chain)->msgtype == LDAP_RES_SEARCH_RESULT) {
    return LDAP_RES_SEARCH_RESULT;
  }
  return chain->msgtype;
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

// Folds the children lost with their connection into their parents and
// queues the final result of every request tree that this finishes.
// REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
void queue_lost_children(LDAP* ld) {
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

}  // namespace

LDAPMessage* take_queued(LDAP* ld, int msgid, int all, bool purge) noexcept {
  HandleLock requests(ld, LOCK_REQUESTS);
  HandleLock responses(ld, LOCK_RESPONSES);
  // Chains of abandoned requests are dropped. Responses to an abandoned ID
  // are not queued once it is listed, so the queue needs looking through
  // only when IDs have been listed since it last was.
  uint32_t listings = purge ? abandon_listing_count(ld) : ld->purged_listings;
  if (listings != ld->purged_listings) {
    LDAPMessage** link = &ld->responses;
    while (*link != nullptr) {
      LDAPMessage* head = *link;
      if (!is_abandoned(ld, head->msgid)) {
        link = &head->next;
        continue;
      }
      forget_abandoned(ld, head->msgid);
      ldap_msgfree(detach_chain(ld, link));
    }
    ld->purged_listings = listings;
  }
  LDAPMessage** link = msgid == LDAP_RES_ANY ? &ld->responses : queued_chain_link(ld, msgid);
  if (link == nullptr || *link == nullptr) return nullptr;
  LDAPMessage* head = *link;
  if (all != 0 && is_search_response(head->msgtype) && chain_last(head)->msgtype != LDAP_RES_SEARCH_RESULT) {
    return nullptr;
  }
  OutstandingRequest* r = find_request(ld, head->msgid);
  if (r != nullptr && r->outstanding_children > 0) return nullptr;
  return all == 0 ? detach_head(ld, link) : detach_chain(ld, link);
}

int read_one_message(LDAP* ld, int msgid, int all, ServerConnection** connection,
                     LDAPMessage** result) noexcept {
  ServerConnection* c = *connection;
  if (c->partial == nullptr && allocate_request_ber(ld, &c->partial) != LDAP_SUCCESS) return -1;

  set_io_errno(ld, 0);
  ber_len_t len = 0;
  ber_tag_t tag = ber_get_next(c->sockbuf, &len, c->partial);
  if (tag != LBER_SEQUENCE) {
    int err = get_io_errno(ld);
    if (tag == LBER_DEFAULT &&
        (err == platform::error_number(platform::NetError::kWouldBlock) || err == 11 /* EAGAIN */)) {
      return RESULT_NOTHING_YET;
    }
    const bool children_only = carries_only_children(ld, c);
    if (tracing(ld)) trace_connection_lost(ld, c, tag == LBER_DEFAULT ? err : -1);
    if (tag == LBER_DEFAULT) {
      record_error(ld, LDAP_SERVER_DOWN);
      mark_connection_lost(ld, c->sockbuf);
    } else {
      // Not an LDAP message: the stream cannot be trusted any more.
      record_error(ld, LDAP_LOCAL_ERROR);
      mark_connection_lost(ld, c->sockbuf);
    }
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

  if (tracing(ld)) [[unlikely]]
    trace_incoming(ld, c, c->partial);
  BerElement* ber = c->partial;
  BerElement* const framing = ber;
  c->partial = nullptr;
  ber_int_t id = 0;
  if (ber_get_int(ber, &id) == LBER_ERROR) {
    ber_free(ber, 1);
    record_error(ld, LDAP_DECODING_ERROR);
    return -1;
  }
  if (is_abandoned(ld, id)) {
    ber_free(ber, 1);
    return RESULT_NOTHING_YET;
  }
  OutstandingRequest* r = nullptr;
  if (id != LDAP_RES_UNSOLICITED) {
    r = find_request(ld, id);
    if (r == nullptr) {
      // A response to nothing we asked for is dropped without a trace.
      ber_free(ber, 1);
      return RESULT_NOTHING_YET;
    }
  }
  ber_len_t op_len = 0;
  ber_tag_t op = ber_peek_tag(ber, &op_len);
  if (op == LBER_ERROR || op == LBER_DEFAULT) {
    ber_free(ber, 1);
    record_error(ld, LDAP_DECODING_ERROR);
    return -1;
  }
  int type = static_cast<int>(op);
  int report_id = id;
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

  LDAPMessage* m = nullptr;
  if (ber == framing && connection_kept && c->partial == nullptr) {
    // A search may deliver a great many entries that the application keeps
    // until it frees them: each message is kept in exactly its own size,
    // and the connection frames the next one into the same element.
    // Without memory for the copy the framing element itself is kept, as
    // before.
    m = new_compact_message(report_id, type, ber);
    if (m != nullptr) {
      ber::reuse_for_framing(ber);
      c->partial = ber;
    }
  }
  if (m == nullptr) m = new_message(report_id, type, ber);
  if (m == nullptr) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_NO_MEMORY), -1;
  }
  if (auto* arrival = engine_hooks().on_arrival) arrival(ld, m);
  bool wanted = msgid == LDAP_RES_ANY || msgid == report_id;
  if (wanted && type != LDAP_RES_SEARCH_RESULT &&
      (all == 0 || (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE))) {
    record_error(ld, LDAP_SUCCESS);
    *result = m;
    return type;
  }
  return queue_message(ld, m, wanted, all, result);
}

int wait_for_message(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) noexcept {
  int answered = 0;
  if (auto* before_wait = engine_hooks().before_wait;
      before_wait != nullptr && before_wait(ld, msgid, all, timeout, result, &answered)) {
    return answered;
  }
  if (msgid != LDAP_RES_ANY && msgid != LDAP_RES_UNSOLICITED) {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    HandleLock requests(ld, LOCK_REQUESTS);
    OutstandingRequest* r = find_request(ld, msgid);
    if (r == nullptr) {
      record_error(ld, LDAP_PARAM_ERROR, nullptr, "unknown message id");
      return -1;
    }
    if (r->status == REQUEST_CONNECTION_LOST) {
      free_request(ld, r, true);
      record_error(ld, LDAP_SERVER_DOWN);
      return -1;
    }
  }

  int64_t remaining = timeout_ms(timeout);
  int64_t last = platform::monotonic_milliseconds();
  const bool restart_polls = (ld->option_flags & OPTION_RESTART) != 0;
  const int interrupted = platform::error_number(platform::NetError::kInterrupted);
  // Counts a limited wait down by the time passed since the last count,
  // to no less than 0 (a negative remainder would mean no limit).
  auto count_down = [&remaining, &last]() {
    if (remaining < 0) return;
    int64_t now = platform::monotonic_milliseconds();
    remaining = remaining > now - last ? remaining - (now - last) : 0;
    last = now;
  };
  int rc = RESULT_NOTHING_YET;
  for (;;) {
    // Referral children lost with a connection that failed elsewhere (a
    // write, not a read) are folded here, or their parents would wait for
    // them for ever.
    if (std::atomic_ref<int32_t>(ld->lost_children).load(std::memory_order_relaxed) != 0) {
      {
        HandleLock connections(ld, LOCK_CONNECTIONS);
        HandleLock requests(ld, LOCK_REQUESTS);
        std::atomic_ref<int32_t>(ld->lost_children).store(0, std::memory_order_relaxed);
        queue_lost_children(ld);
      }
      LDAPMessage* queued = take_queued(ld, msgid, all, false);
      if (queued != nullptr) {
        record_error(ld, LDAP_SUCCESS);
        *result = queued;
        return reported_type(queued, all);
      }
    }
    bool read_buffered = false;
    bool batched = false;
    {
      HandleLock connections(ld, LOCK_CONNECTIONS);
      HandleLock requests(ld, LOCK_REQUESTS);
      for (ServerConnection* c = ld->connections; c != nullptr; c = c->next) {
        batched = batched || is_batched(c);
        if (c->status == CONNECTION_CONNECTED && c->sockbuf != nullptr &&
            ber::has_held_output(c->sockbuf) && send_held_writes(ld, c) != 0) {
          // The server cannot answer what it never received.
          record_error(ld, LDAP_SERVER_DOWN);
          return -1;
        }
        if (c->status == CONNECTION_CONNECTED && has_unread_bytes(c)) {
          ServerConnection* k = c;
          rc = read_one_message(ld, msgid, all, &k, result);
          read_buffered = true;
          break;
        }
      }
    }
    if (!read_buffered) {
      int wait = poll_wait(remaining);
      if (batched && (wait < 0 || wait > kBatchStallMs)) wait = kBatchStallMs;
      int n = poll_connections(ld, wait);
      if (n == 0 && batched) {
        // Quiet for a while: what has arrived may be below a batch mark.
        // Drop the marks and look again, with whatever time is left.
        {
          HandleLock connections(ld, LOCK_CONNECTIONS);
          end_all_batching(ld);
        }
        count_down();
        continue;
      }
      if (n < 0) {
        if (restart_polls && get_io_errno(ld) == interrupted) continue;
        if (tracing(ld)) {
          trace_event(ld, "waiting for the servers failed (error %d): every connection is taken as lost",
                      get_io_errno(ld));
        }
        record_error(ld, LDAP_SERVER_DOWN);
        HandleLock requests(ld, LOCK_REQUESTS);
        mark_connection_lost(ld, nullptr);
        return -1;
      }
      if (n == 0) {
        record_error(ld, LDAP_TIMEOUT);
        return 0;
      }
      HandleLock connections(ld, LOCK_CONNECTIONS);
      HandleLock requests(ld, LOCK_REQUESTS);
      ServerConnection* c = ld->connections;
      while (c != nullptr) {
        ServerConnection* next = c->next;
        if (c->status == CONNECTION_CONNECTED && is_readable(ld, c)) {
          ServerConnection* k = c;
          rc = read_one_message(ld, msgid, all, &k, result);
          // A finished request tree may have closed connections further
          // down the list: the next poll starts afresh.
          if (rc != RESULT_NOTHING_YET || k == nullptr) break;
        }
        c = next;
      }
    }
    if (rc != RESULT_NOTHING_YET) return rc;
    LDAPMessage* queued = take_queued(ld, msgid, all, false);
    if (queued != nullptr) {
      record_error(ld, LDAP_SUCCESS);
      *result = queued;
      return reported_type(queued, all);
    }
    if (remaining >= 0) {
      count_down();
      if (remaining <= 0) {
        record_error(ld, LDAP_TIMEOUT);
        return 0;
      }
    }
  }
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout,
                                     LDAPMessage** result) {
  using namespace almanac;
  if (ld == nullptr) return -1;
  HandleLock guard(ld, LOCK_RESULT);
  if (result == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
  *result = nullptr;
  int rc;
  LDAPMessage* queued = take_queued(ld, msgid, all, true);
  if (queued != nullptr) {
    record_error(ld, LDAP_SUCCESS);
    *result = queued;
    rc = reported_type(queued, all);
  } else {
    rc = wait_for_message(ld, msgid, all, timeout, result);
  }
  // Searches sent to the server are stored as they come back; what the
  // cache served itself is not stored again.
  if ((rc == LDAP_RES_SEARCH_ENTRY || rc == LDAP_RES_SEARCH_RESULT) && *result != nullptr &&
      (*result)->from_cache == 0) {
    if (auto* hand_out = engine_hooks().on_hand_out) {
      hand_out(ld, (*result)->msgid, all != 0 || rc == LDAP_RES_SEARCH_RESULT ? 1 : 0, *result);
    }
  }
  return rc;
}
