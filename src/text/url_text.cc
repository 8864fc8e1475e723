// ldap_url_desc2str: an LDAPURLDesc written back as URL text. Every part
// is percent-encoded where the parser would otherwise cut it or change it
// (a "?" in a filter, a "/" in a local socket path, a "%" anywhere), so
// that parsing the text again gives the same record.

#include <ldap.h>

#include <cstdio>
#include <cstring>

#include "core/memory.h"

namespace almanac {
namespace {

// Characters a part may hold as they are. Everything else is escaped.
bool plain(unsigned char c, const char* also) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_' || c == '~') return true;
  return c != '\0' && std::strchr(also, c) != nullptr;
}

// Extra characters kept in each part: the DN and the filter keep what
// their own syntax uses; attributes and the host keep only their own
// separators.
constexpr const char* kInDn = "=,+;:@!$&'()*";
constexpr const char* kInFilter = "=,+;:@!$&'()*<>|";
constexpr const char* kInAttribute = ";:@";
constexpr const char* kInHost = ":[]";
constexpr const char* kInLocalPath = "";

// Appends text to a growing buffer, escaping what is not plain. With out
// null only the length is counted.
size_t put(char* out, size_t at, const char* text, const char* also) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (plain(*p, also)) {
      if (out != nullptr) out[at] = static_cast<char>(*p);
      ++at;
    } else {
      if (out != nullptr) {
        out[at] = '%';
        out[at + 1] = kHex[*p >> 4];
        out[at + 2] = kHex[*p & 0x0f];
      }
      at += 3;
    }
  }
  return at;
}

size_t put_raw(char* out, size_t at, const char* text) {
  size_t n = std::strlen(text);
  if (out != nullptr) std::memcpy(out + at, text, n);
  return at + n;
}

const char* scope_word(int scope) {
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return "base";
    case LDAP_SCOPE_ONELEVEL:
      return "one";
    case LDAP_SCOPE_SUBTREE:
      return "sub";
    default:
      return "";
  }
}

// Writes the URL into out (or, with out null, counts its length).
size_t write_url(const LDAPURLDesc* d, char* out) {
  const bool local = (d->lud_options & LDAP_URL_OPT_LDAPI) != 0;
  const bool secure = (d->lud_options & LDAP_URL_OPT_SECURE) != 0;
  size_t at = put_raw(out, 0, local ? "ldapi://" : secure ? "ldaps://" : "ldap://");
  if (d->lud_host != nullptr) at = put(out, at, d->lud_host, local ? kInLocalPath : kInHost);
  if (d->lud_port != 0) {
    char port[16];
    std::snprintf(port, sizeof port, ":%d", d->lud_port);
    at = put_raw(out, at, port);
  }
  // The query parts up to the last one that is present.
  const bool has_filter = d->lud_filter != nullptr;
  const bool has_scope = has_filter || (d->lud_scope >= LDAP_SCOPE_BASE && d->lud_scope <= LDAP_SCOPE_SUBTREE);
  const bool has_attrs = has_scope || d->lud_attrs != nullptr;
  // A record without a DN part (ldap://host) ends at the host.
  if (d->lud_dn != nullptr || has_attrs) at = put_raw(out, at, "/");
  if (d->lud_dn != nullptr) at = put(out, at, d->lud_dn, kInDn);
  if (has_attrs) {
    at = put_raw(out, at, "?");
    for (char** a = d->lud_attrs; a != nullptr && *a != nullptr; ++a) {
      if (a != d->lud_attrs) at = put_raw(out, at, ",");
      at = put(out, at, *a, kInAttribute);
    }
  }
  if (has_scope) {
    at = put_raw(out, at, "?");
    at = put_raw(out, at, scope_word(d->lud_scope));
  }
  if (has_filter) {
    at = put_raw(out, at, "?");
    at = put(out, at, d->lud_filter, kInFilter);
  }
  return at;
}

}  // namespace
}  // namespace almanac

extern "C" char* LDAP_CALL ldap_url_desc2str(LDAPURLDesc* ludp) {
  if (ludp == nullptr) return nullptr;
  size_t n = almanac::write_url(ludp, nullptr);
  auto* text = static_cast<char*>(almanac::mem_alloc(n + 1));
  if (text == nullptr) return nullptr;
  almanac::write_url(ludp, text);
  text[n] = '\0';
  return text;
}
