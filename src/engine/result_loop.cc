// ldap_result and the wait behind it: sending what connections hold back,
// polling them, and reading messages until what the caller waits for is
// complete or the time runs out.
#include "engine/result_loop.h"

#include <atomic>
#include <climits>

#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "engine/hooks.h"
#include "engine/io_status.h"
#include "engine/read_batching.h"
#include "engine/read_message.h"
#include "engine/request.h"
#include "engine/wire_trace.h"
#include "platform/socket.h"

namespace almanac {
namespace {

// A caller's limit on a wait, counted down as time passes. A negative
// remainder means no limit.
class WaitClock {
 public:
  explicit WaitClock(const struct timeval* tv)
      : remaining_(timeout_ms(tv)), last_(platform::monotonic_milliseconds()) {}

  // The time left for poll: -1 for no limit, at most INT_MAX.
  int poll_wait() const {
    if (remaining_ < 0) return -1;
    return remaining_ > INT_MAX ? INT_MAX : static_cast<int>(remaining_);
  }

  // Counts a limited wait down by the time passed since the last count,
  // to no less than 0.
  void count_down() {
    if (remaining_ < 0) return;
    int64_t now = platform::monotonic_milliseconds();
    remaining_ = remaining_ > now - last_ ? remaining_ - (now - last_) : 0;
    last_ = now;
  }

  // Whether a limited wait has no time left, after counting it down.
  bool run_out() {
    if (remaining_ < 0) return false;
    count_down();
    return remaining_ <= 0;
  }

 private:
  // Converts a caller's time-out into milliseconds (-1: no limit).
  static int64_t timeout_ms(const struct timeval* tv) {
    if (tv == nullptr) return -1;
    if (tv->tv_sec < 0 || tv->tv_usec < 0) return 0;
    return static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
  }

  int64_t remaining_;
  int64_t last_;
};

bool has_unread_bytes(const ServerConnection* c) {
  return c->sockbuf != nullptr && ber::has_pending_input(c->sockbuf);
}

// Takes a chain that is ready from the queue into *result, with the type
// to report in *type. False when none is.
bool take_ready(LDAP* ld, int msgid, int all, bool purge, LDAPMessage** result, int* type) {
  LDAPMessage* queued = take_queued(ld, msgid, all, purge);
  if (queued == nullptr) return false;
  record_error(ld, LDAP_SUCCESS);
  *result = queued;
  *type = reported_type(queued, all);
  return true;
}

// Whether the request a caller waits for can still be answered: it must
// be known, and one lost with its connection is freed and reported as the
// loss. The handle's error says why not.
bool can_be_answered(LDAP* ld, int msgid) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  HandleLock requests(ld, LOCK_REQUESTS);
  OutstandingRequest* r = find_request(ld, msgid);
  if (r == nullptr) {
    record_error(ld, LDAP_PARAM_ERROR, nullptr, "unknown message id");
    return false;
  }
  if (r->status == REQUEST_CONNECTION_LOST) {
    free_request(ld, r, true);
    record_error(ld, LDAP_SERVER_DOWN);
    return false;
  }
  return true;
}

// Folds referral children lost with a connection that failed elsewhere (a
// write, not a read), or their parents would wait for them for ever.
void fold_lost_children(LDAP* ld) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  HandleLock requests(ld, LOCK_REQUESTS);
  std::atomic_ref<int32_t>(ld->lost_children).store(0, std::memory_order_relaxed);
  queue_lost_children(ld);
}

// What the look at the connections before polling found.
enum class BeforePoll { kPoll, kRead, kFailed };

// Frees the first request lost with its connection and records the loss
// (81). False when there is none. REQUIRES: LOCK_CONNECTIONS and
// LOCK_REQUESTS held.
bool report_lost_request(LDAP* ld) {
  for (OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (r->parent == nullptr && r->status == REQUEST_CONNECTION_LOST) {
      free_request(ld, r, true);
      record_error(ld, LDAP_SERVER_DOWN);
      return true;
    }
  }
  return false;
}

// Before polling: sends what connections hold back (the server cannot
// answer what it never received) and reads one message whose bytes already
// sit in a connection's buffer, its outcome in *rc. *batched tells whether
// any connection batches its reads. A wait for any message with no
// connection left to read from reports a request lost with its connection
// (freed, 81), one per call, as a wait for that request's own ID would,
// rather than a time-out that leaves the request behind.
BeforePoll look_before_polling(LDAP* ld, int msgid, int all, LDAPMessage** result, int* rc, bool* batched) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  HandleLock requests(ld, LOCK_REQUESTS);
  bool connected = false;
  for (ServerConnection* c = ld->connections; c != nullptr; c = c->next) {
    *batched = *batched || is_batched(c);
    if (c->status != CONNECTION_CONNECTED) continue;
    connected = true;
    if (c->sockbuf != nullptr && ber::has_held_output(c->sockbuf) && send_held_writes(ld, c) != 0) {
      record_error(ld, LDAP_SERVER_DOWN);
      return BeforePoll::kFailed;
    }
    if (has_unread_bytes(c)) {
      ServerConnection* k = c;
      *rc = read_one_message(ld, msgid, all, &k, result);
      return BeforePoll::kRead;
    }
  }
  if (msgid == LDAP_RES_ANY && !connected && report_lost_request(ld)) return BeforePoll::kFailed;
  return BeforePoll::kPoll;
}

// After a poll: reads from each readable connection in turn until
// something for the caller turns up.
int read_ready_connections(LDAP* ld, int msgid, int all, LDAPMessage** result) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  HandleLock requests(ld, LOCK_REQUESTS);
  int rc = RESULT_NOTHING_YET;
  ServerConnection* c = ld->connections;
  while (c != nullptr) {
    ServerConnection* next = c->next;
    if (c->status == CONNECTION_CONNECTED && is_readable(ld, c)) {
      ServerConnection* k = c;
      rc = read_one_message(ld, msgid, all, &k, result);
      // A finished request tree may have closed connections further down
      // the list: the next poll starts afresh.
      if (rc != RESULT_NOTHING_YET || k == nullptr) break;
    }
    c = next;
  }
  return rc;
}

// A failed poll: every connection is taken as lost.
int fail_poll(LDAP* ld) {
  if (tracing(ld)) {
    trace_event(ld, "waiting for the servers failed (error %d): every connection is taken as lost",
                get_io_errno(ld));
  }
  record_error(ld, LDAP_SERVER_DOWN);
  HandleLock requests(ld, LOCK_REQUESTS);
  mark_connection_lost(ld, nullptr);
  return -1;
}

}  // namespace

int wait_for_message(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) noexcept {
  int answered = 0;
  if (auto* before_wait = engine_hooks().before_wait;
      before_wait != nullptr && before_wait(ld, msgid, all, timeout, result, &answered)) {
    return answered;
  }
  if (msgid != LDAP_RES_ANY && msgid != LDAP_RES_UNSOLICITED && !can_be_answered(ld, msgid)) return -1;

  WaitClock clock(timeout);
  const bool restart_polls = (ld->option_flags & OPTION_RESTART) != 0;
  const int interrupted = platform::error_number(platform::NetError::kInterrupted);
  int type = 0;
  for (;;) {
    if (std::atomic_ref<int32_t>(ld->lost_children).load(std::memory_order_relaxed) != 0) {
      fold_lost_children(ld);
      if (take_ready(ld, msgid, all, false, result, &type)) return type;
    }
    int rc = RESULT_NOTHING_YET;
    bool batched = false;
    BeforePoll step = look_before_polling(ld, msgid, all, result, &rc, &batched);
    if (step == BeforePoll::kFailed) return -1;
    if (step == BeforePoll::kPoll) {
      int wait = clock.poll_wait();
      if (batched && (wait < 0 || wait > kBatchStallMs)) wait = kBatchStallMs;
      int n = poll_connections(ld, wait);
      if (n == 0 && batched) {
        // Quiet for a while: what has arrived may be below a batch mark.
        // Drop the marks and look again, with whatever time is left.
        {
          HandleLock connections(ld, LOCK_CONNECTIONS);
          end_all_batching(ld);
        }
        clock.count_down();
        continue;
      }
      if (n < 0) {
        if (restart_polls && get_io_errno(ld) == interrupted) continue;
        return fail_poll(ld);
      }
      if (n == 0) {
        record_error(ld, LDAP_TIMEOUT);
        return 0;
      }
      rc = read_ready_connections(ld, msgid, all, result);
    }
    if (rc != RESULT_NOTHING_YET) return rc;
    if (take_ready(ld, msgid, all, false, result, &type)) return type;
    if (clock.run_out()) {
      record_error(ld, LDAP_TIMEOUT);
      return 0;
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
  int rc = 0;
  if (!take_ready(ld, msgid, all, true, result, &rc)) rc = wait_for_message(ld, msgid, all, timeout, result);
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
