// The compare operation: asks the server whether an entry's attribute
// holds a value (LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE).

#include <cstring>

#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {
using LegacyCompareHook = int (*)(LDAP*, int, unsigned long, const char*, const char*,
                                  const struct berval*);

// Wraps a C string as a berval without copying it: the pointer is kept and the length comes from
// strlen, so "abc" gives length 3. A null pointer gives length 0, which ldap_compare_ext refuses,
// as it does an empty string.
struct berval string_value(const char* value) noexcept {
  struct berval bv;
  bv.bv_val = const_cast<char*>(value);
  bv.bv_len = value != nullptr ? static_cast<ber_len_t>(std::strlen(value)) : 0;
  return bv;
}
}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_compare_ext(LDAP* ld, const char* dn, const char* attr,
                                          const struct berval* bvalue, LDAPControl** serverctrls,
                                          LDAPControl** /*clientctrls*/, int* msgidp) {
  // With no handle there is nowhere to record the error, so the code is returned bare; the later
  // parameter checks record theirs on the handle.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // An empty assertion value is refused before anything is sent.
  if (attr == nullptr || bvalue == nullptr || bvalue->bv_len == 0 || bvalue->bv_val == nullptr ||
      msgidp == nullptr) {
    return record_error(ld, LDAP_PARAM_ERROR);
  }
  // The id is taken and written to *msgidp before the hook and the encoding run, so it is already
  // set when a later step fails.
  int msgid = next_message_id(ld);
  *msgidp = msgid;
  if (dn == nullptr) dn = "";

  // A nonzero result from the hook is handed back as the message id, and no request is built or
  // sent; only zero goes on to encode.
  int cached = call_legacy_hook<LegacyCompareHook>(ld, ld->cache_fns.compare, msgid, 0x6eul, dn,
                                                   attr, bvalue);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  // Opens three sequences and closes two, so the outer message sequence is still open when
  // finish_and_send receives the element along with the controls.
  if (ber_printf(ber, "{it{s{so}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_COMPARE), dn, attr,
                 bvalue->bv_val, bvalue->bv_len) == -1) {
    return encoding_failed(ld, ber);
  }
  return finish_and_send(ld, msgid, LDAP_REQ_COMPARE, dn, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr,
                                            const struct berval* bvalue, LDAPControl** serverctrls,
                                            LDAPControl** clientctrls) {
  int msgid = -1;
  int rc = ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_update(ld, msgid);
}

extern "C" int LDAP_CALL ldap_compare(LDAP* ld, const char* dn, const char* attr,
                                      const char* value) {
  struct berval bv = almanac::string_value(value);
  int msgid = -1;
  // Gives the message id, or -1 on any failure; the result code itself is not returned to the
  // caller.
  return ldap_compare_ext(ld, dn, attr, &bv, nullptr, nullptr, &msgid) == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int LDAP_CALL ldap_compare_s(LDAP* ld, const char* dn, const char* attr,
                                        const char* value) {
  struct berval bv = almanac::string_value(value);
  return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
}
