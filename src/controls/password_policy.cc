// The password policy controls: the request (no value) that asks a server
// to report on the account's password, the response that warns of an
// approaching expiry or counts the grace logins left and says why an
// operation failed, and the texts of its error codes.

#include "controls/control_value.h"
#include "core/error_state.h"

namespace almanac {
namespace {

constexpr const char* kPasswordPolicyOid = "1.3.6.1.4.1.42.2.27.8.5.1";
// kGraceLoginsTag and kErrorTag share a value, but decode_policy never confuses them: it compares
// kErrorTag against tags at the top level of the SEQUENCE, and kGraceLoginsTag only against the
// tag inside a warning element.
constexpr ber_tag_t kWarningTag = 0xA0;
constexpr ber_tag_t kTimeBeforeExpirationTag = 0x80;
constexpr ber_tag_t kGraceLoginsTag = 0x81;
constexpr ber_tag_t kErrorTag = 0x81;

// A value of -1 in expire or grace means the response carried no such warning. error starts at
// LDAP_PP_NO_ERROR, so a response without an error element reports no error. The callers receive
// these values as they stand.
struct PolicyResponse {
  ber_int_t expire = -1;
  ber_int_t grace = -1;
  ber_int_t error = LDAP_PP_NO_ERROR;
};

// Reads the elements of the response SEQUENCE, each chosen by its tag;
// unknown ones are stepped over.
bool decode_policy(BerElement* ber, PolicyResponse* out) noexcept {
  // Enters the outer SEQUENCE. The loop then runs while more_elements finds bytes left in the
  // element.
  if (ber_scanf(ber, "{") == LBER_ERROR) return false;
  while (more_elements(ber)) {
    ber_len_t len = 0;
    // Peeking leaves the tag unread, so each branch can consume the element in its own way.
    ber_tag_t tag = ber_peek_tag(ber, &len);
    ber_int_t number = 0;
    if (tag == kWarningTag) {
      ber_tag_t inner = 0;
      // The warning element wraps a single choice. Stepping over its tag and length lands on that
      // choice, whose tag decides which counter the integer fills.
      if (ber_skip_tag(ber, &len) == LBER_ERROR) return false;
      if (ber_scanf(ber, "ti", &inner, &number) == LBER_ERROR) return false;
      // A choice with any other tag is read but dropped, so both counters stay at -1.
      if (inner == kTimeBeforeExpirationTag) out->expire = number;
      if (inner == kGraceLoginsTag) out->grace = number;
    } else if (tag == kErrorTag) {
      // tag only serves as a target for the 't' read here; the loop peeks afresh on each pass.
      if (ber_scanf(ber, "ti", &tag, &out->error) == LBER_ERROR) return false;
    } else if (ber_scanf(ber, "x") == LBER_ERROR) {
      return false;
    }
  }
  return true;
}

// Both parse entry points share this. The out values are written only after the whole decode
// succeeds, so after an error the caller's variables keep their old values. open_control_value
// records its own failure, so rc is returned as it stands.
int parse_policy(LDAP* ld, const LDAPControl* control, int* expirep, int* gracep,
                 int* errorp) noexcept {
  BerElement* ber = nullptr;
  int rc = open_control_value(ld, control, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  PolicyResponse response;
  bool ok = decode_policy(ber, &response);
  // The element is freed before ok is tested, so it is released on both paths.
  ber_free(ber, 1);
  if (!ok) return record_error(ld, LDAP_DECODING_ERROR);
  if (expirep != nullptr) *expirep = response.expire;
  if (gracep != nullptr) *gracep = response.grace;
  if (errorp != nullptr) *errorp = response.error;
  return LDAP_SUCCESS;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_passwordpolicy_control(LDAP* ld, LDAPControl** ctrlp) {
  // Passes 0, so the control is non-critical.
  return ldap_create_passwordpolicy_control_ext(ld, 0, ctrlp);
}

extern "C" int LDAP_CALL ldap_create_passwordpolicy_control_ext(LDAP* ld, char ctl_iscritical,
                                                                LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  return create_plain_control(ld, kPasswordPolicyOid, ctl_iscritical, ctrlp);
}

extern "C" int LDAP_CALL ldap_parse_passwordpolicy_control(LDAP* ld, LDAPControl* ctrlp,
                                                           int* expirep, int* gracep, int* errorp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // A null control is reported as LDAP_CONTROL_NOT_FOUND rather than as a parameter error.
  if (ctrlp == nullptr) return record_error(ld, LDAP_CONTROL_NOT_FOUND);
  return parse_policy(ld, ctrlp, expirep, gracep, errorp);
}

extern "C" int LDAP_CALL ldap_parse_passwordpolicy_control_ext(LDAP* ld, LDAPControl** ctrlp,
                                                               int* expirep, int* gracep,
                                                               int* errorp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  LDAPControl* control = nullptr;
  // find_response_control has already recorded any failure.
  int rc = find_response_control(ld, ctrlp, kPasswordPolicyOid, &control);
  if (rc != LDAP_SUCCESS) return rc;
  return parse_policy(ld, control, expirep, gracep, errorp);
}

// Returns string literals, which the caller must not free. A code not listed here gets the generic
// text.
extern "C" const char* LDAP_CALL ldap_passwordpolicy_err2txt(int err) {
  switch (err) {
    case LDAP_PP_PASSWORD_EXPIRED:
      return "Password expired";
    case LDAP_PP_ACCOUNT_LOCKED:
      return "Account locked";
    case LDAP_PP_CHANGE_AFTER_RESET:
      return "Password must be changed";
    case LDAP_PP_PASSWORD_MOD_NOT_ALLOWED:
      return "Policy prevents password modification";
    case LDAP_PP_MUST_SUPPLY_OLD_PASSWORD:
      return "Policy requires old password in order to change password";
    case LDAP_PP_INSUFFICIENT_PASSWORD_QUALITY:
      return "Password fails quality checks";
    case LDAP_PP_PASSWORD_TOO_SHORT:
      return "Password is too short for policy";
    case LDAP_PP_PASSWORD_TOO_YOUNG:
      return "Password has been changed too recently";
    case LDAP_PP_PASSWORD_IN_HISTORY:
      return "New password is in list of old passwords";
    case LDAP_PP_NO_ERROR:
      return "No error";
    default:
      return "Unknown error code";
  }
}
