// The API information record and the feature table.

#include "core/api_info.h"

#include <cstring>

#include "core/memory.h"

namespace almanac {

namespace {

// fill_api_info reports these names in this order, and fill_feature_info matches against them.
constexpr const char* kFeatures[] = {
    "SERVER_SIDE_SORT",     "VIRTUAL_LIST_VIEW", "PERSISTENT_SEARCH",   "PROXY_AUTHORIZATION",
    "X_LDERRNO",            "X_MEMCACHE",        "X_IO_FUNCTIONS",      "X_EXTIO_FUNCTIONS",
    "X_DNS_FUNCTIONS",      "X_MEMALLOC_FUNCTIONS", "X_THREAD_FUNCTIONS", "X_EXTHREAD_FUNCTIONS",
    "X_GETLANGVALUES",      "X_CLIENT_SIDE_SORT", "X_URL_FUNCTIONS",    "X_FILTER_FUNCTIONS",
};
constexpr int kFeatureCount = static_cast<int>(sizeof kFeatures / sizeof kFeatures[0]);
// Any name added or removed must also change this count.
static_assert(kFeatureCount == 16);
// Every listed feature reports this same version.
constexpr int kFeatureVersion = 1;

// The array is null-terminated. Because mem_calloc zeroed the slots that were never filled, a
// partly filled array is also freed correctly.
void free_string_array(char** array) noexcept {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) mem_free(*p);
  mem_free(array);
}

}  // namespace

int fill_api_info(LDAPAPIInfo* info) noexcept {
  // The API version is written even when the info version does not match.
  info->ldapai_api_version = LDAP_API_VERSION;
  if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
    info->ldapai_info_version = LDAP_API_INFO_VERSION;
    // The expected version is written back so that the caller can correct the record and call
    // again.
    return LDAP_PARAM_ERROR;
  }
  info->ldapai_protocol_version = LDAP_VERSION_MAX;
  info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
  // Left null from here on, so on the LDAP_NO_MEMORY path both pointers end up null.
  info->ldapai_extensions = nullptr;
  info->ldapai_vendor_name = duplicate_string(LDAP_VENDOR_NAME);
  // The extra zeroed slot stays null as the terminator.
  char** names = static_cast<char**>(mem_calloc(kFeatureCount + 1, sizeof(char*)));
  bool ok = info->ldapai_vendor_name != nullptr && names != nullptr;
  // Stops at the first failed copy. The slots after it stay null, so free_string_array stops
  // there.
  for (int i = 0; ok && i < kFeatureCount; ++i) {
    names[i] = duplicate_string(kFeatures[i]);
    ok = names[i] != nullptr;
  }
  if (!ok) {
    free_string_array(names);
    mem_free(info->ldapai_vendor_name);
    info->ldapai_vendor_name = nullptr;
    return LDAP_NO_MEMORY;
  }
  info->ldapai_extensions = names;
  return LDAP_SUCCESS;
}

int fill_feature_info(LDAPAPIFeatureInfo* info) noexcept {
  // When the name is null, the version is not written back.
  if (info == nullptr || info->ldapaif_name == nullptr) return LDAP_PARAM_ERROR;
  if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
    info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    return LDAP_PARAM_ERROR;
  }
  for (const char* name : kFeatures) {
    // An exact byte-for-byte match, so the case of the letters must agree.
    if (std::strcmp(name, info->ldapaif_name) == 0) {
      info->ldapaif_version = kFeatureVersion;
      return LDAP_SUCCESS;
    }
  }
  return LDAP_PARAM_ERROR;
}

}  // namespace almanac
