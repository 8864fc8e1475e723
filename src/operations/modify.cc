// The modify operation: a list of changes (add, delete or replace values of
// an attribute) applied to one entry.

#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {

using LegacyModifyHook = int (*)(LDAP*, int, unsigned long, const char*, LDAPMod**);

// Writes each change as { operation, { type, SET OF value } }. The
// LDAP_MOD_BVALUES bit only says how the values are held and is never
// sent; other bits of mod_op are sent as they are.
bool encode_changes(BerElement* ber, LDAPMod** mods) noexcept {
  for (LDAPMod** m = mods; *m != nullptr; ++m) {
    int op = (*m)->mod_op;
    int rc = (op & LDAP_MOD_BVALUES) != 0
                 ? ber_printf(ber, "{e{s[V]}}", op & ~LDAP_MOD_BVALUES, (*m)->mod_type,
                              (*m)->mod_bvalues)
                 : ber_printf(ber, "{e{s[v]}}", op, (*m)->mod_type, (*m)->mod_values);
    if (rc == -1) return false;
  }
  return true;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods,
                                         LDAPControl** serverctrls, LDAPControl** /*clientctrls*/,
                                         int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (msgidp == nullptr || mods == nullptr || mods[0] == nullptr)
    return record_error(ld, LDAP_PARAM_ERROR);
  for (LDAPMod** m = mods; *m != nullptr; ++m) {
    if ((*m)->mod_type == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  }
  int msgid = next_message_id(ld);
  *msgidp = msgid;
  if (dn == nullptr) dn = "";

  int cached =
      call_legacy_hook<LegacyModifyHook>(ld, ld->cache_fns.modify, msgid, 0x66ul, dn, mods);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  if (ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODIFY), dn) == -1 ||
      !encode_changes(ber, mods) || ber_printf(ber, "}}") == -1) {
    return encoding_failed(ld, ber);
  }
  return finish_and_send(ld, msgid, LDAP_REQ_MODIFY, dn, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods,
                                           LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int msgid = -1;
  int rc = ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_update(ld, msgid);
}

extern "C" int LDAP_CALL ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods) {
  int msgid = -1;
  return ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid) == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int LDAP_CALL ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
  return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}
