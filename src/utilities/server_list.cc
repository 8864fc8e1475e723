// A list of server URLs made into a handle's host list and secure switch.
#include "utilities/server_list.h"

#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "core/memory.h"
#include "discovery/domain_host_list.h"

namespace almanac {
namespace {

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether the URL that starts at p ends at p: at a space, or at a comma
// that another URL (or nothing) follows. A comma inside a URL belongs to
// it: "ldap:///dc=example,dc=com" is one URL.
bool ends_url(const char* p) {
  if (is_space(*p)) return true;
  if (*p != ',') return false;
  ++p;
  while (is_separator(*p)) ++p;
  if (*p == '\0') return true;
  for (const char* scheme : {"ldap://", "ldaps://", "ldapi://"}) {
    size_t i = 0;
    while (scheme[i] != '\0' && (p[i] | 0x20) == scheme[i]) ++i;
    if (scheme[i] == '\0') return true;
  }
  return false;
}

// Appends text to the growing host list; false when memory runs out.
bool append(char** list, size_t* used, const char* text) {
  size_t n = std::strlen(text);
  size_t need = *used + n + 2;  // a separating space and the NUL
  auto* grown = static_cast<char*>(mem_realloc(*list, need));
  if (grown == nullptr) return false;
  *list = grown;
  if (*used > 0) grown[(*used)++] = ' ';
  std::memcpy(grown + *used, text, n + 1);
  *used += n;
  return true;
}

// The domain a DN of dc components names ("dc=example,dc=com" is
// example.com) in a new string, or null when the DN is something else (or
// memory runs out: *no_memory).
char* domain_of_dn(const char* dn, bool* no_memory) {
  *no_memory = false;
  if (dn == nullptr || dn[0] == '\0') return nullptr;
  char** parts = ldap_explode_dn(dn, 0);
  if (parts == nullptr) return nullptr;
  size_t size = 1;
  bool all_dc = parts[0] != nullptr;
  for (char** q = parts; *q != nullptr && all_dc; ++q) {
    const char* c = *q;
    all_dc = (c[0] == 'd' || c[0] == 'D') && (c[1] == 'c' || c[1] == 'C') && c[2] == '=' &&
             c[3] != '\0';
    if (all_dc) size += std::strlen(c + 3) + 1;
  }
  char* domain = all_dc ? static_cast<char*>(mem_alloc(size)) : nullptr;
  if (all_dc && domain == nullptr) *no_memory = true;
  if (domain != nullptr) {
    size_t used = 0;
    for (char** q = parts; *q != nullptr; ++q) {
      if (used > 0) domain[used++] = '.';
      const size_t n = std::strlen(*q + 3);
      std::memcpy(domain + used, *q + 3, n);
      used += n;
    }
    domain[used] = '\0';
  }
  ldap_value_free(parts);
  return domain;
}

// An ldap:// URL without a host whose DN is made of dc components names
// the servers of that domain, found through DNS: their host list is
// appended. Returns LDAP_SUCCESS with *handled false for any other URL.
int append_discovered(const LDAPURLDesc* d, bool secure, char** list, size_t* used,
                      bool* handled) {
  *handled = false;
  if (secure || (d->lud_host != nullptr && d->lud_host[0] != '\0') || d->lud_port != 0) {
    return LDAP_SUCCESS;
  }
  bool no_memory = false;
  char* domain = domain_of_dn(d->lud_dn, &no_memory);
  if (domain == nullptr) return no_memory ? LDAP_NO_MEMORY : LDAP_SUCCESS;
  *handled = true;
  char* hosts = nullptr;
  ensure_initialised();
  int rc = domain_host_list(domain, handle_defaults()->connect_timeout, &hosts);
  mem_free(domain);
  if (rc == LDAP_SUCCESS && !append(list, used, hosts)) rc = LDAP_NO_MEMORY;
  mem_free(hosts);
  return rc;
}

}  // namespace

int parse_server_list(const char* uris, ServerList* out) noexcept {
  *out = ServerList{};
  if (uris == nullptr) return LDAP_PARAM_ERROR;
  char* list = nullptr;
  size_t used = 0;
  int count = 0;
  bool secure = false;
  bool local = false;
  int rc = LDAP_SUCCESS;
  const char* p = uris;
  while (rc == LDAP_SUCCESS) {
    while (is_separator(*p)) ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && !ends_url(end)) ++end;
    char* one = duplicate_bytes(p, static_cast<size_t>(end - p));
    p = end;
    if (one == nullptr) {
      rc = LDAP_NO_MEMORY;
      break;
    }
    LDAPURLDesc* d = nullptr;
    int parsed = ldap_url_parse_no_defaults(one, &d, 0);
    mem_free(one);
    if (parsed != 0) {
      rc = parsed == LDAP_URL_ERR_MEM ? LDAP_NO_MEMORY : LDAP_PARAM_ERROR;
      break;
    }
    const bool this_local = (d->lud_options & LDAP_URL_OPT_LDAPI) != 0;
    const bool this_secure = (d->lud_options & LDAP_URL_OPT_SECURE) != 0;
    if (count > 0 && (this_secure != secure || this_local || local)) {
      // One handle has one secure switch, and a local socket is a host
      // list of its own.
      rc = LDAP_PARAM_ERROR;
    } else if (this_local) {
      rc = d->lud_host != nullptr && d->lud_host[0] == '/'
               ? (append(&list, &used, d->lud_host) ? LDAP_SUCCESS : LDAP_NO_MEMORY)
               : LDAP_PARAM_ERROR;
    } else if (bool found = false;
               (rc = append_discovered(d, this_secure, &list, &used, &found)) != LDAP_SUCCESS ||
               found) {
      // The domain's servers, or the reason they cannot be found.
    } else {
      // A URL without a host names the local host; every host gets its
      // port, the scheme's when the URL gives none.
      const char* host = d->lud_host != nullptr && d->lud_host[0] != '\0' ? d->lud_host : "127.0.0.1";
      int port = d->lud_port != 0 ? d->lud_port : this_secure ? LDAPS_PORT : LDAP_PORT;
      size_t n = std::strlen(host) + 16;
      auto* entry = static_cast<char*>(mem_alloc(n));
      if (entry == nullptr) {
        rc = LDAP_NO_MEMORY;
      } else {
        std::snprintf(entry, n, "%s:%d", host, port);
        if (std::strchr(host, ' ') != nullptr || port < 0 || port > LDAP_PORT_MAX) rc = LDAP_PARAM_ERROR;
        if (rc == LDAP_SUCCESS && !append(&list, &used, entry)) rc = LDAP_NO_MEMORY;
        mem_free(entry);
      }
    }
    secure = this_secure;
    local = this_local;
    ++count;
    ldap_free_urldesc(d);
  }
  if (rc == LDAP_SUCCESS && count == 0) rc = LDAP_PARAM_ERROR;
  if (rc != LDAP_SUCCESS) {
    mem_free(list);
    return rc;
  }
  out->hosts = list;
  out->secure = secure;
  return LDAP_SUCCESS;
}

int apply_server_list(LDAP* ld, const char* uris) noexcept {
  ServerList servers;
  int rc = parse_server_list(uris, &servers);
  if (rc != LDAP_SUCCESS) return rc;
  char* text = duplicate_string(uris);
  if (text == nullptr) {
    mem_free(servers.hosts);
    return LDAP_NO_MEMORY;
  }
  mem_free(ld->default_host);
  ld->default_host = servers.hosts;
  ld->default_port = servers.secure ? LDAPS_PORT : LDAP_PORT;
  if (servers.secure) {
    ld->option_flags |= OPTION_SECURE;
  } else {
    ld->option_flags &= ~OPTION_SECURE;
  }
  mem_free(ld->uri);
  ld->uri = text;
  return LDAP_SUCCESS;
}

}  // namespace almanac
