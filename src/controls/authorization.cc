// Controls about who a request acts for: proxied authorization in its
// older (a DN) and newer (an authorization identity) forms, the
// authorization identity a bind may return, and the effective rights
// request.

#include <cstring>

#include "controls/control_value.h"
#include "core/error_state.h"
#include "core/memory.h"

namespace almanac {
namespace {

constexpr const char* kProxyAuthOid = "2.16.840.1.113730.3.4.12";
constexpr const char* kProxiedAuthOid = "2.16.840.1.113730.3.4.18";
constexpr const char* kAuthzIdRequestOid = "2.16.840.1.113730.3.4.16";
constexpr const char* kAuthzIdResponseOid = "2.16.840.1.113730.3.4.15";
constexpr const char* kEffectiveRightsOid = "1.3.6.1.4.1.42.2.27.9.5.2";

const char* or_empty(const char* text) noexcept { return text != nullptr ? text : ""; }

bool encode_proxy_dn(BerElement* ber, const void* context) noexcept {
  return ber_printf(ber, "{s}", static_cast<const char*>(context)) != -1;
}

struct EffectiveRightsRequest {
  const char* authzid;
  char** attributes;
};

bool encode_effective_rights(BerElement* ber, const void* context) noexcept {
  const auto* request = static_cast<const EffectiveRightsRequest*>(context);
  if (ber_printf(ber, "{s{", request->authzid) == -1) return false;
  for (char** a = request->attributes; a != nullptr && *a != nullptr; ++a) {
    if (ber_printf(ber, "s", *a) == -1) return false;
  }
  return ber_printf(ber, "}}") != -1;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_proxyauth_control(LDAP* ld, const char* dn,
                                                       char ctl_iscritical, LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  return create_valued_control(ld, kProxyAuthOid, ctl_iscritical, encode_proxy_dn, or_empty(dn),
                               ctrlp);
}

extern "C" int LDAP_CALL ldap_create_proxiedauth_control(LDAP* ld, const char* authzid,
                                                         LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (authzid == nullptr || ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // The value is the identity itself, not wrapped in BER: servers that
  // follow the standard form of this control refuse a wrapped identity as
  // unknown (result 123). Always critical: a server that ignored it would
  // run the request as the wrong identity.
  return create_raw_control(ld, kProxiedAuthOid, authzid, std::strlen(authzid), 1, ctrlp);
}

extern "C" int LDAP_CALL ldap_create_authzid_control(LDAP* ld, char ctl_iscritical,
                                                     LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  return create_plain_control(ld, kAuthzIdRequestOid, ctl_iscritical, ctrlp);
}

extern "C" int LDAP_CALL ldap_parse_authzid_control(LDAP* ld, LDAPControl** ctrlp, char** authzid) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (authzid == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  LDAPControl* control = nullptr;
  int rc = find_response_control(ld, ctrlp, kAuthzIdResponseOid, &control);
  if (rc != LDAP_SUCCESS) return rc;
  // The value is the identity itself, not BER; it ends at its first NUL.
  const struct berval& value = control->ldctl_value;
  if (value.bv_val == nullptr || value.bv_len == 0) return LDAP_SUCCESS;
  const void* nul = std::memchr(value.bv_val, '\0', value.bv_len);
  size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - value.bv_val)
                              : value.bv_len;
  char* copy = duplicate_bytes(value.bv_val, len);
  if (copy == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  *authzid = copy;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_create_geteffectiveRights_control(LDAP* ld, const char* authzid,
                                                                char** attrlist,
                                                                char ctl_iscritical,
                                                                LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  EffectiveRightsRequest request{or_empty(authzid), attrlist};
  return create_valued_control(ld, kEffectiveRightsOid, ctl_iscritical, encode_effective_rights,
                               &request, ctrlp);
}
