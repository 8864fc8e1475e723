// The legacy cache hooks the library calls outside the operations: the
// result hook, the add hook for arriving entries, and ldap_cache_flush.
#include "cache/legacy_hooks.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/message.h"

namespace almanac {

namespace {

using ResultHook = int(LDAP_CALLBACK*)(LDAP*, int, int, struct timeval*, LDAPMessage**);
using AddHook = int(LDAP_CALLBACK*)(LDAP*, int, unsigned long, const char*, LDAPMod**);
using FlushHook = int(LDAP_CALLBACK*)(LDAP*, const char*, const char*);

constexpr size_t kModsGrowth = 5;

// Appends one modification, growing the array five slots at a time and
// keeping it null-terminated. False when out of memory.
bool append_mod(LDAPMod*** mods, size_t* count, LDAPMod* mod) {
  if ((*count + 1) % kModsGrowth == 0 || *mods == nullptr) {
    size_t slots = (*count + 1 + kModsGrowth) / kModsGrowth * kModsGrowth;
    auto* grown = static_cast<LDAPMod**>(mem_realloc(*mods, slots * sizeof(LDAPMod*)));
    if (grown == nullptr) return false;
    *mods = grown;
  }
  (*mods)[(*count)++] = mod;
  (*mods)[*count] = nullptr;
  return true;
}

// The entry's attributes as modifications; null when one cannot be read or
// memory runs out (the handle's error then says why).
LDAPMod** entry_mods(LDAP* ld, LDAPMessage* m, size_t* count) {
  LDAPMod** mods = nullptr;
  *count = 0;
  BerElement* walk = nullptr;
  bool ok = true;
  for (char* name = ldap_first_attribute(ld, m, &walk); name != nullptr;
       name = ldap_next_attribute(ld, m, walk)) {
    auto* mod = static_cast<LDAPMod*>(mem_calloc(1, sizeof(LDAPMod)));
    if (mod == nullptr) {
      ldap_memfree(name);
      record_error(ld, LDAP_NO_MEMORY);
      ok = false;
      break;
    }
    mod->mod_op = LDAP_MOD_BVALUES;
    mod->mod_type = name;
    mod->mod_bvalues = ldap_get_values_len(ld, m, name);
    if (!append_mod(&mods, count, mod)) {
      LDAPMod* alone[2] = {mod, nullptr};
      ldap_mods_free(alone, 0);  // frees the record, its type and values
      record_error(ld, LDAP_NO_MEMORY);
      ok = false;
      break;
    }
  }
  if (walk != nullptr) ber_free(walk, 0);
  if (!ok || ldap_get_lderrno(ld, nullptr, nullptr) != LDAP_SUCCESS) {
    if (mods != nullptr) ldap_mods_free(mods, 1);
    return nullptr;
  }
  if (mods == nullptr && !append_mod(&mods, count, nullptr)) return nullptr;
  return mods;
}

}  // namespace

bool legacy_cache_result(LDAP* ld, int msgid, int all, struct timeval* timeout,
                         LDAPMessage** result, int* rc) noexcept {
  if (ld->cache_enabled == 0 || ld->cache_fns.result == nullptr) return false;
  int answer = 0;
  {
    HandleLock guard(ld, LOCK_LEGACY_CACHE);
    answer = reinterpret_cast<ResultHook>(ld->cache_fns.result)(ld, msgid, all, timeout, result);
  }
  if (answer != 0) {
    *rc = answer;
    return true;
  }
  if (ld->cache_strategy == LDAP_CACHE_LOCALDB) {
    record_error(ld, LDAP_TIMEOUT);
    *rc = 0;
    return true;
  }
  return false;
}

void offer_to_legacy_cache(LDAP* ld, LDAPMessage* m) noexcept {
  if (ld->cache_enabled == 0 || ld->cache_fns.add == nullptr || m->msgtype != LDAP_RES_SEARCH_ENTRY)
    return;
  char* dn = ldap_get_dn(ld, m);
  // The walk's outcome is judged by the error it leaves, so it starts from
  // a clean one.
  record_error(ld, LDAP_SUCCESS);
  size_t count = 0;
  LDAPMod** mods = entry_mods(ld, m, &count);
  if (mods == nullptr) {
    ldap_memfree(dn);
    return;
  }
  // The "cachedtime" record lives only for the call.
  char now[24];
  std::snprintf(now, sizeof now, "%ld", static_cast<long>(std::time(nullptr)));
  struct berval value = {static_cast<ber_len_t>(std::strlen(now)), now};
  struct berval* values[2] = {&value, nullptr};
  char type[] = "cachedtime";
  LDAPMod cached;
  std::memset(&cached, 0, sizeof cached);
  cached.mod_op = LDAP_MOD_BVALUES;
  cached.mod_type = type;
  cached.mod_bvalues = values;
  if (append_mod(&mods, &count, &cached)) {
    (void)reinterpret_cast<AddHook>(ld->cache_fns.add)(ld, -1, LDAP_RES_SEARCH_ENTRY, dn, mods);
    mods[--count] = nullptr;
  }
  ldap_mods_free(mods, 1);
  ldap_memfree(dn);
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_cache_flush(LDAP* ld, const char* dn, const char* filter) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Without the hook, or with the legacy cache switched off, nothing is
  // cached and there is nothing to flush.
  if (ld->cache_enabled == 0 || ld->cache_fns.flush == nullptr) return LDAP_SUCCESS;
  return reinterpret_cast<almanac::FlushHook>(ld->cache_fns.flush)(ld, dn != nullptr ? dn : "",
                                                                   filter);
}
