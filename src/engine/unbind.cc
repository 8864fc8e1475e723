// The unbind request, sent on each live connection as it is released, and
// the release of everything the engine keeps for a handle.
#include "engine/unbind.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "engine/message.h"
#include "engine/request.h"
#include "engine/request_index.h"
#include "engine/response_queue.h"

namespace almanac {

int send_unbind(LDAP* ld, Sockbuf* sb, LDAPControl** serverctrls, LDAPControl** /*clientctrls*/) noexcept {
  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  int id = next_message_id(ld);
  // Opens the message sequence with the new ID, the unbind tag and its NULL body; the sequence is
  // left open for put_controls.
  if (ber_printf(ber, "{itn", id, static_cast<ber_tag_t>(LDAP_REQ_UNBIND)) == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  rc = put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  if (write_request(ld, sb, ber, true, false) != 0) return record_error(ld, LDAP_SERVER_DOWN);
  return LDAP_SUCCESS;
}

void release_engine_state(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                          bool send_unbind_requests) noexcept {
  {
    HandleLock requests(ld, LOCK_REQUESTS);
    while (ld->requests != nullptr) {
      // Free whole trees from their roots, leaving connections alone.
      OutstandingRequest* r = ld->requests;
      while (r->parent != nullptr) r = r->parent;
      // Each pass frees a whole tree from its root; the loop ends only once free_request has taken
      // every request off ld->requests.
      free_request(ld, r, false);
    }
    free_request_index(ld);
  }
  {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    // release_connection must take the head off ld->connections each time, or this loop never
    // ends; the default is cleared once none remain.
    while (ld->connections != nullptr) {
      release_connection(ld, ld->connections, serverctrls, clientctrls, true, send_unbind_requests);
    }
    set_default_connection(ld, nullptr);
  }
  {
    HandleLock responses(ld, LOCK_RESPONSES);
    // ldap_msgfree frees each head's chain whole; the index is not updated chain by chain, since
    // free_response_index, which wants an empty queue, drops it right after.
    while (ld->responses != nullptr) {
      LDAPMessage* head = ld->responses;
      ld->responses = head->next;
      ldap_msgfree(head);
    }
    free_response_index(ld);
  }
}

}  // namespace almanac
