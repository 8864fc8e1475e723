// Abandoning requests: the abandon request on the wire, dropping queued
// responses and the list of abandoned message IDs that later responses are
// checked against.
#include "engine/abandon.h"

#include <cstring>

#include "controls/control.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/hooks.h"
#include "engine/message.h"
#include "engine/request.h"
#include "engine/response_queue.h"

namespace almanac {

namespace {

// The abandoned IDs are kept in ascending order, so that checking a
// response costs a binary search however many requests were abandoned;
// IDs mostly arrive in order, so adding one is mostly an append. An ID
// abandoned twice is listed twice. REQUIRES: LOCK_ABANDONED held.

// The first position whose ID is not below msgid (or, with after set, not
// at or below it).
int32_t position_of(const LDAP* ld, int msgid, bool after) {
  int32_t low = 0;
  int32_t high = ld->abandoned_count;
  while (low < high) {
    int32_t mid = low + (high - low) / 2;
    int32_t id = ld->abandoned_ids[mid];
    if (id < msgid || (after && id == msgid)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool list_abandoned(LDAP* ld, int msgid) {
  if (ld->abandoned_count + 2 > ld->abandoned_capacity) {
    int32_t capacity = ld->abandoned_capacity < 8 ? 8 : ld->abandoned_capacity * 2;
    auto* grown = static_cast<int32_t*>(mem_realloc(ld->abandoned_ids, sizeof(int32_t) * capacity));
    if (grown == nullptr) return false;
    ld->abandoned_ids = grown;
    ld->abandoned_capacity = capacity;
  }
  int32_t* ids = ld->abandoned_ids;
  int32_t at = position_of(ld, msgid, true);
  std::memmove(ids + at + 1, ids + at, sizeof(int32_t) * (ld->abandoned_count - at));
  ids[at] = msgid;
  ids[++ld->abandoned_count] = -1;
  ++ld->abandon_listings;
  return true;
}

}  // namespace

bool is_abandoned(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_ABANDONED);
  if (ld->abandoned_count == 0) return false;
  int32_t at = position_of(ld, msgid, false);
  return at < ld->abandoned_count && ld->abandoned_ids[at] == msgid;
}

uint32_t abandon_listing_count(LDAP* ld) noexcept {
  HandleLock guard(ld, LOCK_ABANDONED);
  return ld->abandon_listings;
}

void forget_abandoned(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_ABANDONED);
  if (ld->abandoned_count == 0) return;
  int32_t at = position_of(ld, msgid, false);
  if (at == ld->abandoned_count || ld->abandoned_ids[at] != msgid) return;
  int32_t* ids = ld->abandoned_ids;
  // The -1 after the last ID moves down with the rest.
  std::memmove(ids + at, ids + at + 1, sizeof(int32_t) * (ld->abandoned_count - at));
  --ld->abandoned_count;
}

int discard_queued(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_RESPONSES);
  LDAPMessage** link = queued_chain_link(ld, msgid);
  if (link == nullptr) return -1;
  int last_type = ldap_msgfree(unlink_chain(ld, link));
  return (last_type == LDAP_RES_SEARCH_ENTRY || last_type == LDAP_RES_SEARCH_REFERENCE) ? -1 : 0;
}

namespace {

// Sends the abandon request for target on the request's connection.
int send_abandon(LDAP* ld, OutstandingRequest* r, int target, LDAPControl** serverctrls) {
  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  int id = next_message_id(ld);
  if (ber_printf(ber, "{iti", id, static_cast<ber_tag_t>(LDAP_REQ_ABANDON), target) == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  rc = put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  if (write_request(ld, r->connection->sockbuf, ber, true, false) != 0) return LDAP_SERVER_DOWN;
  return LDAP_SUCCESS;
}

// One abandon step. REQUIRES: LOCK_CONNECTIONS and LOCK_REQUESTS held.
int abandon_step(LDAP* ld, int origin, int target, LDAPControl** serverctrls) {
  // A request without children (or one no longer outstanding) is found
  // through the index: only a request's own descendants can carry its ID
  // as their root, so there is nothing else to look for.
  OutstandingRequest* found = find_request(ld, target);
  OutstandingRequest* r = nullptr;
  if (found != nullptr && found->first_child != nullptr) {
    // Its children go first: walk the list as below.
    r = ld->requests;
    found = nullptr;
  } else if (found != nullptr && origin == target && found->parent != nullptr) {
    return LDAP_PARAM_ERROR;
  }
  while (r != nullptr) {
    if (r->msgid == target) {
      if (origin == target && r->parent != nullptr) return LDAP_PARAM_ERROR;
      found = r;
      break;
    }
    OutstandingRequest* next = r->next;
    if (r->root_msgid == target && r->msgid != target) {
      // Children of the target are abandoned first.
      int rc = abandon_step(ld, target, r->msgid, serverctrls);
      if (rc != LDAP_SUCCESS) return rc;
      // The child may be gone; start again from the oldest request.
      next = ld->requests;
    }
    r = next;
  }
  if (discard_queued(ld, target) == 0) return LDAP_SUCCESS;
  int rc = LDAP_SUCCESS;
  if (found != nullptr) {
    if (found->status == REQUEST_IN_PROGRESS && found->connection != nullptr &&
        found->connection->status == CONNECTION_CONNECTED) {
      rc = send_abandon(ld, found, target, serverctrls);
    }
    // Freeing the request drops its reference on the connection.
    if (origin == target || found->parent != nullptr) free_request(ld, found, true);
  }
  {
    HandleLock guard(ld, LOCK_ABANDONED);
    if (!list_abandoned(ld, target)) return LDAP_NO_MEMORY;
  }
  return rc;
}

}  // namespace

int abandon_request(LDAP* ld, int msgid, LDAPControl** serverctrls) noexcept {
  int rc;
  {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    HandleLock requests(ld, LOCK_REQUESTS);
    rc = abandon_step(ld, msgid, msgid, serverctrls);
    // A search the memory cache waits for will not be complete now.
    if (auto* on_abandon = engine_hooks().on_abandon) on_abandon(ld, msgid);
  }
  return record_error(ld, rc);
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls,
                                          LDAPControl** /*clientctrls*/) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return almanac::abandon_request(ld, msgid, serverctrls);
}

extern "C" int LDAP_CALL ldap_abandon(LDAP* ld, int msgid) {
  return ldap_abandon_ext(ld, msgid, nullptr, nullptr) == LDAP_SUCCESS ? 0 : -1;
}
