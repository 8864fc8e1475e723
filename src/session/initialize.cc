// ldap_initialize and ldap_create: handles made the way programs written
// for other LDAP C libraries make them, from a list of server URLs or with
// no server yet, returning a result code. Like ldap_init, neither opens a
// connection: the first request does.
#include "core/handle.h"
#include "core/memory.h"
#include "session/teardown.h"
#include "ldap.h"
#include "utilities/server_list.h"

extern "C" int LDAP_CALL ldap_create(LDAP** ldp) {
  if (ldp == nullptr) return LDAP_PARAM_ERROR;
  *ldp = ldap_init(nullptr, 0);
  return *ldp != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

extern "C" int LDAP_CALL ldap_initialize(LDAP** ldp, const char* uris) {
  if (ldp == nullptr) return LDAP_PARAM_ERROR;
  *ldp = nullptr;
  // The list is checked before a handle exists, so a bad URL leaves none.
  almanac::ServerList servers;
  if (uris != nullptr) {
    int rc = almanac::parse_server_list(uris, &servers);
    if (rc != LDAP_SUCCESS) return rc;
    almanac::mem_free(servers.hosts);
  }
  LDAP* ld = ldap_init(nullptr, 0);
  if (ld == nullptr) return LDAP_NO_MEMORY;
  if (uris != nullptr && almanac::apply_server_list(ld, uris) != LDAP_SUCCESS) {
    // Parsed once already: only memory can fail here.
    (void)almanac::teardown_handle(ld, nullptr, nullptr, false);
    return LDAP_NO_MEMORY;
  }
  *ldp = ld;
  return LDAP_SUCCESS;
}
