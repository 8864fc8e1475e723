// Queueing responses onto their request's chain and taking chains out.
#include "engine/queued_results.h"

#include "core/error_state.h"
#include "core/locks.h"
#include "engine/abandon.h"
#include "engine/request.h"
#include "engine/response_queue.h"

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

}  // namespace

int queue_message(LDAP* ld, LDAPMessage* m, bool wanted, int all, LDAPMessage** result) noexcept {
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

int reported_type(LDAPMessage* chain, int all) noexcept {
  if (all != 0 && chain->chain != nullptr && chain_last(chain)->msgtype == LDAP_RES_SEARCH_RESULT) {
    return LDAP_RES_SEARCH_RESULT;
  }
  return chain->msgtype;
}

}  // namespace almanac
