// The who-am-i extended operation: asks the server for the authorisation
// identity the connection acts as ("" when anonymous, "dn:..." or "u:..."
// otherwise).

#include "engine/sync_wait.h"
#include "core/error_state.h"
#include "core/memory.h"

namespace almanac {
namespace {
constexpr const char* kWhoAmIOid = "1.3.6.1.4.1.4203.1.11.3";
}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_whoami(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                     int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return ldap_extended_operation(ld, kWhoAmIOid, nullptr, serverctrls, clientctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_parse_whoami(LDAP* ld, LDAPMessage* res, struct berval** authzid) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (res == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  if (authzid != nullptr) *authzid = nullptr;
  char* oid = nullptr;
  int rc = ldap_parse_extended_result(ld, res, &oid, authzid, 0);
  if (rc != LDAP_SUCCESS) return rc;
  mem_free(oid);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                                       LDAPControl** clientctrls) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  int msgid = -1;
  int rc = ldap_whoami(ld, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage* res = nullptr;
  if (wait_for_sync_result(ld, msgid, &res) == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  // The server's code stays in the error state; the return says whether
  // its answer could be read.
  rc = ldap_parse_whoami(ld, res, authzid);
  ldap_msgfree(res);
  return rc;
}
