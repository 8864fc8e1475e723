// The servers of a handle given as URLs (ldap_initialize, LDAP_OPT_URI):
// a list of ldap://, ldaps:// and ldapi:// URLs, separated by spaces or
// commas (a comma ends a URL only when another URL or nothing follows it,
// so a DN in a URL keeps its commas), turned into what a handle connects with: a host list with a port
// on every host, and whether the connection is secure. Only the host and
// port of each URL count; the rest (DN, attributes, ...) is ignored,
// except in an ldap:// URL without host and port whose DN is made of dc
// components ("ldap:///dc=example,dc=com"): that URL stands for the
// servers of the domain (example.com), found through DNS SRV records when
// the list is parsed.
#ifndef ALMANAC_UTILITIES_SERVER_LIST_H
#define ALMANAC_UTILITIES_SERVER_LIST_H

#include "ldap.h"

namespace almanac {

struct ServerList {
  char* hosts = nullptr;  // "host:port host:port", or a local socket path
  bool secure = false;
};

// Parses uris into *out (hosts a new string; release with mem_free).
// Returns LDAP_SUCCESS, LDAP_PARAM_ERROR (no URL, a URL that does not
// parse, secure and plain URLs mixed, an ldapi:// URL beside others or
// without a path), LDAP_NO_MEMORY, or what ldap_x_domain2hostlist
// returns for a domain's servers that cannot be found; *out is then empty.
[[nodiscard]] int parse_server_list(const char* uris, ServerList* out) noexcept;

// Makes a parsed list the servers of ld: its default host and port, the
// secure switch and the LDAP_OPT_URI text (a copy of uris). Returns
// LDAP_SUCCESS or LDAP_NO_MEMORY (nothing changed). REQUIRES: LOCK_OPTIONS
// held for a real handle.
[[nodiscard]] int apply_server_list(LDAP* ld, const char* uris) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_SERVER_LIST_H
