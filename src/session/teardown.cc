// Ending a handle: the unbind request, and the teardown that frees
// everything the handle owns.
#include "engine/unbind.h"

#include "controls/control.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/classic_io.h"
#include "engine/io_status.h"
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

int teardown_handle(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    bool send_unbind_requests) noexcept {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  {
    HandleLock requests(ld, LOCK_REQUESTS);
    while (ld->requests != nullptr) {
      // Free whole trees from their roots, leaving connections alone.
      OutstandingRequest* r = ld->requests;
      while (r->parent != nullptr) r = r->parent;
      free_request(ld, r, false);
    }
    free_request_index(ld);
  }
  {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    while (ld->connections != nullptr) {
      release_connection(ld, ld->connections, serverctrls, clientctrls, true, send_unbind_requests);
    }
    ld->default_connection = nullptr;
  }
  {
    HandleLock responses(ld, LOCK_RESPONSES);
    while (ld->responses != nullptr) {
      LDAPMessage* head = ld->responses;
      ld->responses = head->next;
      ldap_msgfree(head);
    }
    free_response_index(ld);
  }
  if (ld->cache_fns.unbind != nullptr) {
    HandleLock cache(ld, LOCK_LEGACY_CACHE);
    using UnbindHook = int(LDAP_CALLBACK*)(LDAP*, int, unsigned long);
    (void)reinterpret_cast<UnbindHook>(ld->cache_fns.unbind)(ld, 0, 0);
  }
  if (ld->ext_io.dispose_handle != nullptr) {
    reinterpret_cast<LDAP_X_EXTIOF_DISPOSEHANDLE_CALLBACK>(ld->ext_io.dispose_handle)(ld, ld->ext_io.context);
  }
  mem_free(ld->error_text);
  ld->error_text = nullptr;
  mem_free(ld->matched_dn);
  ld->matched_dn = nullptr;
  mem_free(ld->abandoned_ids);
  ld->abandoned_ids = nullptr;
  ld->abandoned_count = ld->abandoned_capacity = 0;
  ber_sockbuf_free(ld->sockbuf);
  ld->sockbuf = nullptr;
  free_classic_io_context(ld);
  // The user-friendly-name filter configuration and the values copied from
  // the defaults are released by their owners' helpers.
  release_owned_settings(ld);
  free_io_status(ld);
  // The stored answers stay in the cache for its other handles; this
  // handle's searches still in flight are dropped.
  (void)ldap_memcache_set(ld, nullptr);
  destroy_locks(ld);
  mem_free(ld->locks);
  mem_free(ld);
  return LDAP_SUCCESS;
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_unbind_ext(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return almanac::teardown_handle(ld, serverctrls, clientctrls, true);
}

extern "C" int LDAP_CALL ldap_unbind(LDAP* ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }

extern "C" int LDAP_CALL ldap_unbind_s(LDAP* ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }

extern "C" int LDAP_CALL ldap_unbind_ext_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return ldap_unbind_ext(ld, serverctrls, clientctrls);
}
