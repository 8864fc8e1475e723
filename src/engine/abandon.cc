// Abandoning requests: the abandon request on the wire, dropping queued
// responses and the list of abandoned message IDs that later responses are
// checked against.
#include "engine/abandon.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/message.h"
#include "engine/request.h"

namespace almanac {

bool is_abandoned(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_ABANDONED);
  if (ld->abandoned_ids == nullptr) return false;
  for (const int32_t* p = ld->abandoned_ids; *p != -1; ++p) {
    if (*p == msgid) return true;
  }
  return false;
}

void forget_abandoned(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_ABANDONED);
  if (ld->abandoned_ids == nullptr) return;
  int32_t* p = ld->abandoned_ids;
  while (*p != -1 && *p != msgid) ++p;
  if (*p == -1) return;
  for (; *p != -1; ++p) p[0] = p[1];
}

int discard_queued(LDAP* ld, int msgid) noexcept {
  HandleLock guard(ld, LOCK_RESPONSES);
  LDAPMessage* prev = nullptr;
  LDAPMessage* head = ld->responses;
  while (head != nullptr && head->msgid != msgid) {
    prev = head;
    head = head->next;
  }
  if (head == nullptr) return -1;
  if (prev == nullptr) {
    ld->responses = head->next;
  } else {
    prev->next = head->next;
  }
  head->next = nullptr;
  int last_type = ldap_msgfree(head);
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
  OutstandingRequest* r = found != nullptr && found->first_child != nullptr ? ld->requests : nullptr;
  if (r != nullptr) found = nullptr;
  if (found != nullptr && origin == target && found->parent != nullptr) return LDAP_PARAM_ERROR;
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
    int32_t count = 0;
    if (ld->abandoned_ids != nullptr) {
      while (ld->abandoned_ids[count] != -1) ++count;
    }
    auto* grown = static_cast<int32_t*>(mem_realloc(ld->abandoned_ids, sizeof(int32_t) * (count + 2)));
    if (grown == nullptr) return LDAP_NO_MEMORY;
    grown[count] = target;
    grown[count + 1] = -1;
    ld->abandoned_ids = grown;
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
    // The memory cache forgets the request here, once it exists.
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
