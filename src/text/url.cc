// LDAP URLs: recognising them, parsing them into an LDAPURLDesc and freeing
// that record. The parser copies the text after the scheme once and cuts
// the copy into host, DN, attributes, scope and filter in place, so a
// record is three allocations: the record, the copy and the attribute
// array. URLs also arrive from servers in referrals, so every step here
// stays inside the copy whatever the text holds.

#include <ldap.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "core/ascii.h"
#include "core/memory.h"

namespace almanac {
namespace {

// The filter of a URL that names none, under the plain parser's defaults.
// It is constant; ldap_free_urldesc never frees it.
char kDefaultFilter[] = "(objectclass=*)";

// True when the n characters at text equal prefix in any letter case. The
// text is read only as far as it matches, so it never runs past its NUL.
bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (ascii_lower(*text) != *prefix) return false;
  }
  return true;
}

bool equals_nocase(const char* text, const char* word) {
  return starts_with_nocase(text, word) && text[std::strlen(word)] == '\0';
}

struct Prefix {
  bool enclosed = false;
  bool secure = false;
  bool local = false;          // ldapi://: the host is a local socket's path
  const char* rest = nullptr;  // the text after the scheme, or null
};

// Skips an optional "<", an optional "URL:" and the scheme.
Prefix check_prefix(const char* url) {
  Prefix result;
  const char* p = url;
  if (*p == '<') {
    result.enclosed = true;
    ++p;
  }
  if (starts_with_nocase(p, "url:")) p += 4;
  if (starts_with_nocase(p, "ldap://")) {
    result.rest = p + 7;
  } else if (starts_with_nocase(p, "ldaps://")) {
    result.rest = p + 8;
    result.secure = true;
  } else if (starts_with_nocase(p, "ldapi://")) {
    result.rest = p + 8;
    result.local = true;
  }
  return result;
}

// The value of one character of a percent escape. Letters beyond F give
// nonsense rather than an error, as URL decoders of this kind always have;
// the result is only ever truncated to a byte.
inline unsigned hex_value(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return u - 87u;
}

// Decodes %XX escapes in place. An escape cut short by the end of the
// text ends the text at its "%".
void percent_decode(char* text) {
  char* r = text;
  char* w = text;
  while (*r != '\0') {
    if (*r == '%') {
      if (r[1] == '\0' || r[2] == '\0') break;
      *w++ = static_cast<char>((hex_value(r[1]) * 16u + hex_value(r[2])) & 0xFFu);
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
}

// Leading decimal digits as an int, 0 when there are none. Values too
// large for an int saturate instead of overflowing.
int parse_port(const char* text) {
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) value = INT_MAX;
  }
  return static_cast<int>(value);
}

// Cuts text at the first c and returns what follows, or null when text has
// no c (or is itself null).
char* cut_at(char* text, char c) {
  if (text == nullptr) return nullptr;
  char* found = std::strchr(text, c);
  if (found == nullptr) return nullptr;
  *found = '\0';
  return found + 1;
}

void free_record(LDAPURLDesc* desc) {
  if (desc == nullptr) return;
  mem_free(desc->lud_attrs);
  mem_free(desc->lud_string);
  mem_free(desc);
}

// Splits the attribute list at commas into an array pointing into the text.
char** split_attributes(char* text) {
  size_t count = 1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') ++count;
  }
  char** attrs = static_cast<char**>(mem_calloc(count + 1, sizeof(char*)));
  if (attrs == nullptr) return nullptr;
  size_t i = 0;
  char* p = text;
  while (p != nullptr) {
    attrs[i++] = p;
    p = cut_at(p, ',');
  }
  for (size_t k = 0; k < i; ++k) percent_decode(attrs[k]);
  attrs[i] = nullptr;
  return attrs;
}

// True when some extension starts with "!", the mark of a critical one.
bool has_critical_extension(const char* extensions) {
  bool at_start = true;
  for (const char* p = extensions; *p != '\0'; ++p) {
    if (at_start) {
      if (*p == '!') return true;
      at_start = false;
    } else if (*p == ',') {
      at_start = true;
    }
  }
  return false;
}

int parse(const char* url, LDAPURLDesc** out, bool dn_required) {
  if (url == nullptr || out == nullptr) return LDAP_URL_ERR_PARAM;
  *out = nullptr;
  Prefix prefix = check_prefix(url);
  if (prefix.rest == nullptr) return LDAP_URL_ERR_NOTLDAP;

  LDAPURLDesc* desc = static_cast<LDAPURLDesc*>(mem_calloc(1, sizeof(LDAPURLDesc)));
  if (desc == nullptr) return LDAP_URL_ERR_MEM;
  if (prefix.secure) desc->lud_options |= LDAP_URL_OPT_SECURE;
  if (prefix.local) desc->lud_options |= LDAP_URL_OPT_LDAPI;
  char* copy = duplicate_string(prefix.rest);
  if (copy == nullptr) {
    free_record(desc);
    return LDAP_URL_ERR_MEM;
  }
  desc->lud_string = copy;
  size_t len = std::strlen(copy);
  if (prefix.enclosed && len > 0 && copy[len - 1] == '>') copy[len - 1] = '\0';

  desc->lud_scope = -1;
  desc->lud_filter = nullptr;
  char* dn = cut_at(copy, '/');
  if (dn == nullptr && dn_required) {
    free_record(desc);
    return LDAP_URL_ERR_NODN;
  }

  // The host part: only the last of a space-separated list of hosts gives
  // up its port; the earlier ones keep theirs inside the host string.
  char* host = copy;
  if (*host != '\0' && prefix.local) {
    // A socket path is one name: it has no port, and colons or spaces in
    // it are part of it.
    percent_decode(host);
    desc->lud_host = *host != '\0' ? host : nullptr;
  } else if (*host != '\0') {
    percent_decode(host);
    char* last_host = std::strrchr(host, ' ');
    last_host = last_host != nullptr ? last_host + 1 : host;
    char* port_search = last_host;
    if (*last_host == '[') {
      char* bracket = std::strchr(last_host, ']');
      if (bracket != nullptr) port_search = bracket;
    }
    char* colon = std::strchr(port_search, ':');
    if (colon != nullptr) {
      *colon = '\0';
      desc->lud_port = parse_port(colon + 1);
    }
    desc->lud_host = *host != '\0' ? host : nullptr;
  }

  if (dn != nullptr) {
    char* attrs = cut_at(dn, '?');
    char* scope = cut_at(attrs, '?');
    char* filter = cut_at(scope, '?');
    char* extensions = cut_at(filter, '?');

    if (filter != nullptr && *filter != '\0') {
      percent_decode(filter);
      desc->lud_filter = *filter != '\0' ? filter : nullptr;
    }
    if (scope != nullptr && *scope != '\0') {
      if (equals_nocase(scope, "one")) {
        desc->lud_scope = 1;
      } else if (equals_nocase(scope, "base")) {
        desc->lud_scope = 0;
      } else if (equals_nocase(scope, "sub")) {
        desc->lud_scope = 2;
      } else {
        free_record(desc);
        return LDAP_URL_ERR_BADSCOPE;
      }
    }
    percent_decode(dn);
    desc->lud_dn = dn;
    if (attrs != nullptr && *attrs != '\0') {
      desc->lud_attrs = split_attributes(attrs);
      if (desc->lud_attrs == nullptr) {
        free_record(desc);
        return LDAP_URL_ERR_MEM;
      }
    }
    if (extensions != nullptr && has_critical_extension(extensions)) {
      free_record(desc);
      return LDAP_URL_UNRECOGNIZED_CRITICAL_EXTENSION;
    }
  }

  *out = desc;
  return 0;
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_is_ldap_url(const char* url) {
  if (url == nullptr) return 0;
  return almanac::check_prefix(url).rest != nullptr ? 1 : 0;
}

extern "C" int LDAP_CALL ldap_url_parse_no_defaults(const char* url, LDAPURLDesc** ludpp,
                                                    int dn_required) {
  return almanac::parse(url, ludpp, dn_required != 0);
}

extern "C" int LDAP_CALL ldap_url_parse(const char* url, LDAPURLDesc** ludpp) {
  int rc = almanac::parse(url, ludpp, true);
  if (rc == LDAP_URL_UNRECOGNIZED_CRITICAL_EXTENSION) return LDAP_URL_ERR_PARAM;
  if (rc != 0) return rc;
  LDAPURLDesc* desc = *ludpp;
  if (desc->lud_scope == -1) desc->lud_scope = 0;
  if (desc->lud_filter == nullptr) desc->lud_filter = almanac::kDefaultFilter;
  if (desc->lud_dn != nullptr && *desc->lud_dn == '\0') desc->lud_dn = nullptr;
  return 0;
}

extern "C" void LDAP_CALL ldap_free_urldesc(LDAPURLDesc* ludp) { almanac::free_record(ludp); }
