// The delete operation: the request is the entry's DN itself.

#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {
using LegacyDeleteHook = int (*)(LDAP*, int, unsigned long, const char*);
}  // namespace
}  // namespace almanac

using namespace almanac;

// The DN itself is the request body, and a null DN is sent as the empty string, so only the handle
// and msgidp are checked.
extern "C" int LDAP_CALL ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                                         LDAPControl** /*clientctrls*/, int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (msgidp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  int msgid = next_message_id(ld);
  *msgidp = msgid;
  if (dn == nullptr) dn = "";

  // As in compare, a nonzero hook result is reported as the message id, and nothing is sent.
  int cached = call_legacy_hook<LegacyDeleteHook>(ld, ld->cache_fns.remove, msgid, 0x4aul, dn);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  // The delete tag goes on the DN string directly, with no inner sequence; the outer message
  // sequence is left open.
  if (ber_printf(ber, "{its", msgid, static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) == -1) {
    return encoding_failed(ld, ber);
  }
  return finish_and_send(ld, msgid, LDAP_REQ_DELETE, dn, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_delete_ext_s(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                                           LDAPControl** clientctrls) {
  int msgid = -1;
  int rc = ldap_delete_ext(ld, dn, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  // Waits only when the request went out; a sending failure is returned as it is.
  return wait_for_update(ld, msgid);
}

extern "C" int LDAP_CALL ldap_delete(LDAP* ld, const char* dn) {
  int msgid = -1;
  // Gives the message id or -1; the result code is not returned.
  return ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid) == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int LDAP_CALL ldap_delete_s(LDAP* ld, const char* dn) {
  return ldap_delete_ext_s(ld, dn, nullptr, nullptr);
}
