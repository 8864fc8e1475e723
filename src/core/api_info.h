// The API and feature information answered by ldap_get_option.
#ifndef ALMANAC_CORE_API_INFO_H
#define ALMANAC_CORE_API_INFO_H

#include "ldap.h"

namespace almanac {

// Fills the caller's LDAPAPIInfo. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR
// (info version not 1: the record then says 1) or LDAP_NO_MEMORY (nothing
// left allocated, both pointers null).
[[nodiscard]] int fill_api_info(LDAPAPIInfo* info) noexcept;

// Looks up the caller's feature name (compared with case). Returns
// LDAP_SUCCESS with the version filled in, or LDAP_PARAM_ERROR.
[[nodiscard]] int fill_feature_info(LDAPAPIFeatureInfo* info) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CORE_API_INFO_H
