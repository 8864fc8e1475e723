// Account usability: the request (no value) that asks a server whether an
// entry's account can be used, and the response that says so, with the
// seconds left before the password expires, or why the account cannot be
// used.

#include "controls/control_value.h"
#include "core/error_state.h"

namespace almanac {
namespace {

constexpr const char* kAccountUsabilityOid = "1.3.6.1.4.1.42.2.27.9.5.8";
constexpr ber_tag_t kConstructedBit = 0x20;
constexpr ber_tag_t kContextBit = 0x80;

// Reads the reasons an account cannot be used, each element numbered by
// its tag. Every reason is optional, so an empty element says only that
// the account cannot be used.
bool decode_unusable(BerElement* ber, UserStatus* status) noexcept {
  ber_tag_t tag = 0;
  if (ber_scanf(ber, "{") == LBER_ERROR) return false;
  if (more_elements(ber) && ber_scanf(ber, "t", &tag) == LBER_ERROR) return false;
  while (more_elements(ber)) {
    ber_int_t value = 0;
    switch (tag & ~kContextBit) {
      case 0:
      case 1:
      case 2: {
        if (ber_scanf(ber, "b", &value) == LBER_ERROR) return false;
        int flag = value != 0 ? 1 : 0;
        if ((tag & ~kContextBit) == 0) status->inactive = flag;
        if ((tag & ~kContextBit) == 1) status->reset = flag;
        if ((tag & ~kContextBit) == 2) status->expired = flag;
        break;
      }
      case 3:
        if (ber_scanf(ber, "i", &value) == LBER_ERROR) return false;
        status->remaining_grace = value;
        break;
      case 4:
        if (ber_scanf(ber, "i", &value) == LBER_ERROR) return false;
        status->seconds_before_unlock = value;
        break;
      default:
        return false;
    }
    if (more_elements(ber) && ber_scanf(ber, "t", &tag) == LBER_ERROR) return false;
  }
  return true;
}

bool decode_status(BerElement* ber, UserStatus* status) noexcept {
  ber_tag_t tag = 0;
  if (ber_scanf(ber, "t", &tag) == LBER_ERROR) return false;
  if ((tag & kConstructedBit) == 0) {
    ber_int_t seconds = 0;
    if (ber_scanf(ber, "i", &seconds) == LBER_ERROR) return false;
    status->available = 1;
    status->seconds_before_expiration = seconds;
    return true;
  }
  return decode_unusable(ber, status);
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_userstatus_control(LDAP* ld, char ctl_iscritical,
                                                        LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  return create_plain_control(ld, kAccountUsabilityOid, ctl_iscritical, ctrlp);
}

extern "C" int LDAP_CALL ldap_parse_userstatus_control(LDAP* ld, LDAPControl** ctrlp,
                                                       UserStatus* us) {
  if (ld == nullptr || us == nullptr) return LDAP_PARAM_ERROR;
  BerElement* ber = nullptr;
  int rc = open_response_value(ld, ctrlp, kAccountUsabilityOid, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  *us = UserStatus{};
  bool ok = decode_status(ber, us);
  ber_free(ber, 1);
  return ok ? LDAP_SUCCESS : record_error(ld, LDAP_DECODING_ERROR);
}
