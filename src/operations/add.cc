// The add operation: a new entry's DN and its attributes with their values.

#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {

using LegacyAddHook = int (*)(LDAP*, int, unsigned long, const char*, LDAPMod**);

// Writes each attribute as { type, SET OF value }, with berval values when
// LDAP_MOD_BVALUES is set; the other bits of mod_op mean nothing here.
bool encode_attributes(BerElement* ber, LDAPMod** attrs) noexcept {
  // attrs must end with a null pointer; the first attribute that fails stops the loop and leaves
  // the element half written for the caller to discard.
  for (LDAPMod** m = attrs; *m != nullptr; ++m) {
    int rc = ((*m)->mod_op & LDAP_MOD_BVALUES) != 0
                 ? ber_printf(ber, "{s[V]}", (*m)->mod_type, (*m)->mod_bvalues)
                 : ber_printf(ber, "{s[v]}", (*m)->mod_type, (*m)->mod_values);
    if (rc == -1) return false;
  }
  return true;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs,
                                      LDAPControl** serverctrls, LDAPControl** /*clientctrls*/,
                                      int* msgidp) {
  // With no handle there is nowhere to record the error, so the code is only returned.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // An add needs at least one attribute, and every type is checked before a message ID is taken,
  // so a rejected call uses none.
  if (msgidp == nullptr || attrs == nullptr || attrs[0] == nullptr)
    return record_error(ld, LDAP_PARAM_ERROR);
  for (LDAPMod** m = attrs; *m != nullptr; ++m) {
    if ((*m)->mod_type == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  }
  int msgid = next_message_id(ld);
  *msgidp = msgid;
  if (dn == nullptr) dn = "";

  // A non-zero answer from the cache hook is the ID of an add it took over; nothing is encoded or
  // sent then.
  int cached = call_legacy_hook<LegacyAddHook>(ld, ld->cache_fns.add, msgid, 0x68ul, dn, attrs);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  // Opens the message, the add request and the attribute list; the closing }} ends the list and
  // the request, leaving the message open for finish_and_send and its controls.
  if (ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_ADD), dn) == -1 ||
      !encode_attributes(ber, attrs) || ber_printf(ber, "}}") == -1) {
    return encoding_failed(ld, ber);
  }
  return finish_and_send(ld, msgid, LDAP_REQ_ADD, dn, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs,
                                        LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int msgid = -1;
  int rc = ldap_add_ext(ld, dn, attrs, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_update(ld, msgid);
}

extern "C" int LDAP_CALL ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs) {
  int msgid = -1;
  // Returns the message ID, or -1 with the error in the handle; a null ld also gives -1.
  return ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &msgid) == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int LDAP_CALL ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
  return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}
