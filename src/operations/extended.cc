// The generic extended operation: a request named by an OID with an
// optional opaque value. Password modify and who-am-i are built on it.

#include "engine/sync_wait.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {
// Context tags of the request name and the request value inside the extended request.
constexpr ber_tag_t kRequestNameTag = 0x80;
constexpr ber_tag_t kRequestValueTag = 0x81;
}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_extended_operation(LDAP* ld, const char* requestoid,
                                                 const struct berval* requestdata,
                                                 LDAPControl** serverctrls,
                                                 LDAPControl** /*clientctrls*/, int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Handles below version 3 are refused before any message id is taken.
  if (effective_version(ld) < LDAP_VERSION3) return record_error(ld, LDAP_NOT_SUPPORTED);
  if (msgidp == nullptr || requestoid == nullptr || *requestoid == '\0') {
    return record_error(ld, LDAP_PARAM_ERROR);
  }
  // Unlike compare and delete, *msgidp is not written here; it is passed on to finish_and_send,
  // and no legacy hook is consulted.
  int msgid = next_message_id(ld);

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  // A value of length 0 is still sent: an empty value differs from none.
  int written = requestdata != nullptr
                    ? ber_printf(ber, "{it{tsto}", msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED),
                                 kRequestNameTag, requestoid, kRequestValueTag,
                                 requestdata->bv_val != nullptr ? requestdata->bv_val : "",
                                 requestdata->bv_len)
                    : ber_printf(ber, "{it{ts}", msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED),
                                 kRequestNameTag, requestoid);
  // An encoding failure hands the element to encoding_failed rather than freeing it here.
  if (written == -1) return encoding_failed(ld, ber);
  // An extended request has no DN, so null is passed.
  return finish_and_send(ld, msgid, LDAP_REQ_EXTENDED, nullptr, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_extended_operation_s(LDAP* ld, const char* requestoid,
                                                   const struct berval* requestdata,
                                                   LDAPControl** serverctrls,
                                                   LDAPControl** clientctrls, char** retoidp,
                                                   struct berval** retdatap) {
  int msgid = -1;
  int rc = ldap_extended_operation(ld, requestoid, requestdata, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage* res = nullptr;
  // If the wait fails, the code recorded on the handle is returned, and res is not freed here.
  if (wait_for_sync_result(ld, msgid, &res) == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  // freeit is 0, so res stays alive for ldap_result2error below; when parsing fails, it is freed
  // here instead.
  rc = ldap_parse_extended_result(ld, res, retoidp, retdatap, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  // Frees res (freeit 1) and returns the result code the server put in it.
  return ldap_result2error(ld, res, 1);
}
