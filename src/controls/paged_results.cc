// The simple paged results control (RFC 2696): a search asks for its
// entries a page at a time, and the server hands back an opaque cookie
// that asks for the next page; an empty cookie means there is none.
//
// Request and response value: SEQUENCE { size INTEGER, cookie OCTET STRING }
// (in a request the size is the page size, in a response the server's
// estimate of the total, 0 when it does not know).

#include "controls/control.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/request_ber.h"
#include "lber.h"
#include "ldap.h"

using namespace almanac;

namespace {

constexpr unsigned long kMaxPageSize = 0x7FFFFFFFul;

}  // namespace

extern "C" int LDAP_CALL ldap_create_page_control(LDAP* ld, unsigned long pagesize,
                                                  struct berval* cookie, char iscritical,
                                                  LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr || pagesize > kMaxPageSize ||
      (cookie != nullptr && cookie->bv_len != 0 && cookie->bv_val == nullptr)) {
    return record_error(ld, LDAP_PARAM_ERROR);
  }
  *ctrlp = nullptr;
  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  const char* bytes = cookie != nullptr && cookie->bv_val != nullptr ? cookie->bv_val : "";
  ber_len_t len = cookie != nullptr && cookie->bv_val != nullptr ? cookie->bv_len : 0;
  if (ber_printf(ber, "{io}", static_cast<ber_int_t>(pagesize), bytes, len) == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  rc = build_control(LDAP_CONTROL_PAGEDRESULTS, ber, 1, iscritical, ctrlp);
  if (rc != LDAP_SUCCESS) return record_error(ld, rc);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_parse_page_control(LDAP* ld, LDAPControl** ctrls,
                                                 unsigned long* totalcountp,
                                                 struct berval** cookiep) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (cookiep == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  *cookiep = nullptr;
  LDAPControl* control = ldap_find_control(LDAP_CONTROL_PAGEDRESULTS, ctrls);
  if (control == nullptr) return record_error(ld, LDAP_CONTROL_NOT_FOUND);
  if (control->ldctl_value.bv_val == nullptr) return record_error(ld, LDAP_DECODING_ERROR);
  BerElement* ber = ber_init(&control->ldctl_value);
  if (ber == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  ber_int_t total = 0;
  struct berval* cookie = nullptr;
  ber_tag_t tag = ber_scanf(ber, "{iO}", &total, &cookie);
  ber_free(ber, 1);
  if (tag == LBER_ERROR || total < 0) {
    ber_bvfree(cookie);
    return record_error(ld, LDAP_DECODING_ERROR);
  }
  if (totalcountp != nullptr) *totalcountp = static_cast<unsigned long>(total);
  *cookiep = cookie;
  return LDAP_SUCCESS;
}
