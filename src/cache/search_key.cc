// The search key: the text that says what a search asks, of whom and as
// whom (bound identity, trimmed base, host, filter, port, scope,
// attrsonly, sorted attributes, the controls the request carries), in
// capitals except for the controls, and its CRC-32/BZIP2. Two searches
// with the same text get the same answer; the cache keeps the text with
// each record and compares it in full on a hit, the CRC only picks the
// bucket.
//
// The identity is the DN the default connection completed a simple bind
// as, or "" for an anonymous connection. A connection whose bind is still
// under way, or that is bound by SASL, has an identity the library cannot
// name (its bound DN is "" like an anonymous one's): its searches are not
// cached at all, so they are never answered from, nor stored for, another
// identity.
#include <cstdio>
#include <cstring>

#include "cache/memcache.h"
#include "core/ascii.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/request.h"

namespace almanac {

namespace {

struct CrcTable {
  uint32_t entries[256];
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit)
        c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
      entries[i] = c;
    }
  }
};

constexpr CrcTable kCrc;

uint32_t crc32_bzip2(const unsigned char* bytes, size_t length) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < length; ++i)
    crc = (crc << 8) ^ kCrc.entries[((crc >> 24) ^ bytes[i]) & 0xff];
  return ~crc;
}

// A selection sort, ascending and case-blind; at each position the first
// of the smallest remaining names is swapped in.
void sort_attributes(char** attrs) {
  if (attrs == nullptr) return;
  for (size_t i = 0; attrs[i] != nullptr; ++i) {
    size_t smallest = i;
    for (size_t j = i + 1; attrs[j] != nullptr; ++j) {
      if (compare_ignoring_ascii_case(attrs[j], attrs[smallest]) < 0) smallest = j;
    }
    if (smallest != i) {
      char* t = attrs[i];
      attrs[i] = attrs[smallest];
      attrs[smallest] = t;
    }
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The base without the blanks at its start and right after each comma.
size_t trimmed_length(const char* base) {
  size_t n = 0;
  bool skipping = true;
  for (const char* p = base; *p != '\0'; ++p) {
    if (skipping && is_blank(*p)) continue;
    skipping = *p == ',';
    ++n;
  }
  return n;
}

char* put_trimmed(char* out, const char* base) {
  bool skipping = true;
  for (const char* p = base; *p != '\0'; ++p) {
    if (skipping && is_blank(*p)) continue;
    skipping = *p == ',';
    *out++ = *p;
  }
  return out;
}

char* put_line(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  out[length] = '\n';
  return out + length + 1;
}

size_t controls_length(LDAPControl** controls) {
  size_t n = 0;
  for (LDAPControl** c = controls; c != nullptr && *c != nullptr; ++c) {
    n += ((*c)->ldctl_oid != nullptr ? std::strlen((*c)->ldctl_oid) : 0) +
         (*c)->ldctl_value.bv_len + 4;
  }
  return n;
}

char* put_controls_text(char* out, LDAPControl** controls) {
  for (LDAPControl** c = controls; c != nullptr && *c != nullptr; ++c) {
    const char* oid = (*c)->ldctl_oid != nullptr ? (*c)->ldctl_oid : "";
    out = put_line(out, oid, std::strlen(oid));
    if ((*c)->ldctl_value.bv_len > 0) {
      std::memcpy(out, (*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
      out += (*c)->ldctl_value.bv_len;
    }
    *out++ = '\n';
    *out++ = (*c)->ldctl_iscritical != 0 ? '1' : '0';
    *out++ = '\n';
  }
  return out;
}

// The identity searches of this handle run as; false when the library
// cannot name it (see the top of the file). The copy is the caller's.
bool bound_identity(LDAP* ld, char** out) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  const ServerConnection* c = ld->default_connection;
  const char* dn = "";
  if (c != nullptr && c->status == CONNECTION_CONNECTED) {
    if (c->identity == IDENTITY_BINDING || c->identity == IDENTITY_SASL) return false;
    if (c->identity == IDENTITY_SIMPLE && c->bound != 0 && c->bound_dn != nullptr) dn = c->bound_dn;
  }
  *out = duplicate_string(dn);
  return true;
}

// Whether one of the cache's base DNs covers the search base (always, with
// none). REQUIRES: the handle's LOCK_MEMORY_CACHE held.
int check_base(LDAP* ld, const char* base) {
  LDAPMemoryCache* cache = ld->memory_cache;
  if (cache == nullptr) return LDAP_LOCAL_ERROR;
  CacheLock lock(cache);
  if (cache->base_dns == nullptr) return LDAP_SUCCESS;
  for (char** p = cache->base_dns; *p != nullptr; ++p) {
    if (dn_within_scope(base, *p, LDAP_SCOPE_SUBTREE)) return LDAP_SUCCESS;
  }
  return LDAP_OPERATIONS_ERROR;
}

}  // namespace

int cache_search_key(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                     int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                     CacheKey* out) noexcept {
  if (ld == nullptr || out == nullptr) return LDAP_PARAM_ERROR;
  *out = CacheKey{0, 0, nullptr};
  if (base == nullptr) base = "";
  {
    HandleLock guard(ld, LOCK_MEMORY_CACHE);
    int rc = check_base(ld, base);
    if (rc != LDAP_SUCCESS) return rc;
  }
  char* identity = nullptr;
  if (!bound_identity(ld, &identity)) return LDAP_OPERATIONS_ERROR;
  if (identity == nullptr) return LDAP_NO_MEMORY;
  MemBlock identity_block(identity);

  char numbers[48];
  char* host = nullptr;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    std::snprintf(numbers, sizeof numbers, "%i\n%i\n%i\n", static_cast<int>(ld->default_port),
                  scope, attrsonly != 0 ? 1 : 0);
    host = duplicate_string(ld->default_host != nullptr ? ld->default_host : "");
  }
  if (host == nullptr) return LDAP_NO_MEMORY;
  MemBlock host_block(host);
  if (filter == nullptr) filter = "";
  sort_attributes(attrs);
  // Without controls of its own the search carries the handle's: they are
  // part of what it asks (a proxied identity, for one), so they are part
  // of the key.
  HandleLock controls(ld, LOCK_CONTROLS);
  if (serverctrls == nullptr) serverctrls = ld->server_controls;

  size_t identity_length = std::strlen(identity);
  size_t host_length = std::strlen(host);
  size_t filter_length = std::strlen(filter);
  size_t numbers_length = std::strlen(numbers);
  size_t length = identity_length + 1 + trimmed_length(base) + 1 + host_length + 1 + filter_length +
                  1 + numbers_length + 1 + controls_length(serverctrls) +
                  controls_length(clientctrls) + 1;
  if (attrs == nullptr) {
    length += 1;
  } else {
    for (char** a = attrs; *a != nullptr; ++a) length += std::strlen(*a) + 1;
  }
  if (length > UINT32_MAX) return LDAP_NO_MEMORY;
  auto* text = static_cast<char*>(mem_alloc(length));
  if (text == nullptr) return LDAP_NO_MEMORY;

  char* p = put_line(text, identity, identity_length);
  p = put_trimmed(p, base);
  *p++ = '\n';
  p = put_line(p, host, host_length);
  p = put_line(p, filter, filter_length);
  p = put_line(p, numbers, numbers_length);
  if (attrs == nullptr) {
    *p++ = '\n';
  } else {
    for (char** a = attrs; *a != nullptr; ++a) p = put_line(p, *a, std::strlen(*a));
  }
  for (char* q = text; q < p; ++q) {
    if (*q >= 'a' && *q <= 'z') *q = static_cast<char>(*q - 32);
  }
  p = put_controls_text(p, serverctrls);
  p = put_controls_text(p, clientctrls);
  *p++ = '\0';

  out->text = text;
  out->length = static_cast<uint32_t>(p - text);
  out->crc = crc32_bzip2(reinterpret_cast<const unsigned char*>(text), out->length);
  return LDAP_SUCCESS;
}

}  // namespace almanac
