// The exported memory cache functions: creating and destroying a cache,
// attaching it to handles and detaching it again, flushing by DN and
// scope, and expiring records past their time to live.
#include "cache/memcache.h"

#include <cstring>

#include "core/locks.h"
#include "core/memory.h"

namespace almanac {

namespace {

// Frees what a cache holds and the cache itself; the cache must have no
// handles attached. Works on a cache only partly built.
void free_cache(LDAPMemoryCache* cache) {
  // Each owned base DN string is freed before the array, which stops at its first null slot.
  if (cache->base_dns != nullptr) {
    for (char** p = cache->base_dns; *p != nullptr; ++p) mem_free(*p);
    mem_free(cache->base_dns);
  }
  // Pending records are dropped from the list's head one at a time, so each leaves the pending
  // table and list and gives back its charges before the table itself is freed.
  if (cache->pending_table != nullptr) {
    while (cache->pending_list.head != nullptr) (void)drop_pending(cache, cache->pending_list.head);
    free_cache_table(cache->pending_table);
  }
  // drop_all_complete takes records out of the lookup table, so it must run while that table still
  // exists.
  if (cache->lookup_table != nullptr) {
    drop_all_complete(cache);
    free_cache_table(cache->lookup_table);
  }
  // A lock exists only when ltf_mutex_alloc was supplied, and it is freed only when the matching
  // free function is present too.
  if (cache->lock != nullptr && cache->thread_fns.ltf_mutex_free != nullptr) {
    cache->thread_fns.ltf_mutex_free(cache->lock);
  }
  mem_free(cache);
}

// Copies the base DNs into the cache; adds their charge to *fixed.
bool copy_base_dns(LDAPMemoryCache* cache, char** base_dns, uint32_t* fixed) {
  // The charge is 8 bytes per pointer slot, terminator included, plus each string with its null;
  // for example, the two DNs "o=a" and "dc=x" add 24 + 4 + 5 = 33.
  size_t count = 0;
  while (base_dns[count] != nullptr) ++count;
  cache->base_dns = static_cast<char**>(mem_calloc(count + 1, sizeof(char*)));
  if (cache->base_dns == nullptr) return false;
  *fixed += 8 * static_cast<uint32_t>(count + 1);
  for (size_t i = 0; i < count; ++i) {
    cache->base_dns[i] = duplicate_string(base_dns[i]);
    // On failure the partly filled array stays in the cache. It came from calloc, so its unset
    // slots are null and free_cache stops at the first of them.
    if (cache->base_dns[i] == nullptr) return false;
    *fixed += static_cast<uint32_t>(std::strlen(base_dns[i])) + 1;
  }
  return true;
}

// Whether one of the cache's base DNs and dn lie in each other's subtree
// (always true without base DNs).
bool related_to_base_dns(const LDAPMemoryCache* cache, const char* dn) {
  if (cache->base_dns == nullptr) return true;
  for (char** p = cache->base_dns; *p != nullptr; ++p) {
    // Either direction counts: a DN above a base DN and a DN below it both reach into the region
    // that base covers.
    if (dn_within_scope(*p, dn, LDAP_SCOPE_SUBTREE) || dn_within_scope(dn, *p, LDAP_SCOPE_SUBTREE))
      return true;
  }
  return false;
}

// Whether one of the record's stored entries lies within scope of dn.
bool holds_entry_within(const CacheRecord* r, const char* dn, int scope) {
  for (const LDAPMessage* m = r->first_message; m != nullptr; m = m->chain) {
    if (m->msgtype != LDAP_RES_SEARCH_ENTRY) continue;
    BerElement reader = message_reader(m);
    char* entry_dn = nullptr;
    // An entry whose DN cannot be read is skipped, not counted as a match.
    if (ber_scanf(&reader, "{a", &entry_dn) == LBER_ERROR) continue;
    bool within = dn_within_scope(entry_dn, dn, scope);
    ldap_memfree(entry_dn);
    if (within) return true;
  }
  return false;
}

// Checks whether the record's search base and dn lie in each other's subtree, before any of its
// stored entries are decoded.
bool examined(const CacheRecord* r, const char* dn) {
  return dn_within_scope(r->base_dn, dn, LDAP_SCOPE_SUBTREE) ||
         dn_within_scope(dn, r->base_dn, LDAP_SCOPE_SUBTREE);
}

}  // namespace

}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_memcache_init(uint32_t ttl, uint32_t size, char** base_dns,
                                            struct ldap_thread_fns* thread_fns,
                                            LDAPMemoryCache** cachep) {
  // *cachep is cleared first so that every failure below leaves it null.
  if (cachep == nullptr) return LDAP_PARAM_ERROR;
  *cachep = nullptr;
  auto* cache = static_cast<LDAPMemoryCache*>(mem_calloc(1, sizeof(LDAPMemoryCache)));
  if (cache == nullptr) return LDAP_NO_MEMORY;
  cache->time_to_live = ttl;
  cache->size_limit = size;
  if (thread_fns != nullptr) cache->thread_fns = *thread_fns;
  if (cache->thread_fns.ltf_mutex_alloc != nullptr)
    cache->lock = cache->thread_fns.ltf_mutex_alloc();
  uint32_t fixed = kCacheCharge;
  if (base_dns != nullptr && !copy_base_dns(cache, base_dns, &fixed)) {
    free_cache(cache);
    return LDAP_NO_MEMORY;
  }
  // The lookup table is made only when the pending table was, so one null check covers both, and
  // free_cache copes with either being missing.
  uint32_t buckets = cache_bucket_count(size);
  cache->pending_table = new_cache_table(buckets, true);
  if (cache->pending_table != nullptr) cache->lookup_table = new_cache_table(buckets, false);
  if (cache->lookup_table == nullptr) {
    free_cache(cache);
    return LDAP_NO_MEMORY;
  }
  // Both tables' buckets are charged; for example, 64 buckets add 2 * 8 * 64 = 1024 bytes.
  fixed += 2 * kBucketCharge * buckets;
  if (charge(cache, fixed, false) != LDAP_SUCCESS) {
    free_cache(cache);
    return LDAP_SIZELIMIT_EXCEEDED;
  }
  *cachep = cache;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_memcache_set(LDAP* ld, LDAPMemoryCache* cache) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // The handle lock is taken before any cache lock, in the same order the search hooks use.
  HandleLock guard(ld, LOCK_MEMORY_CACHE);
  if (ld->memory_cache == cache) return LDAP_SUCCESS;
  if (LDAPMemoryCache* old = ld->memory_cache; old != nullptr) {
    CacheLock lock(old);
    // The handle's pending searches on the old cache are dropped with its node, because those
    // records hold the handle in their request. Its complete records stay for other handles.
    for (CacheHandleNode** link = &old->handles; *link != nullptr; link = &(*link)->next) {
      if ((*link)->handle != ld) continue;
      (void)drop_pending_of(old, ld);
      CacheHandleNode* node = *link;
      *link = node->next;
      mem_free(node);
      uncharge(old, kHandleCharge, false);
      break;
    }
  }
  // The handle is detached even when its node was not found in the old cache's list.
  ld->memory_cache = nullptr;
  if (cache == nullptr) return LDAP_SUCCESS;
  CacheLock lock(cache);
  // The charge comes before the node's allocation, so a refused charge leaves nothing to undo.
  if (charge(cache, kHandleCharge, false) != LDAP_SUCCESS) return LDAP_SIZELIMIT_EXCEEDED;
  auto* node = static_cast<CacheHandleNode*>(mem_alloc(sizeof(CacheHandleNode)));
  if (node == nullptr) {
    uncharge(cache, kHandleCharge, false);
    return LDAP_NO_MEMORY;
  }
  node->handle = ld;
  node->next = cache->handles;
  cache->handles = node;
  ld->memory_cache = cache;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_memcache_get(LDAP* ld, LDAPMemoryCache** cachep) {
  if (ld == nullptr || cachep == nullptr) return LDAP_PARAM_ERROR;
  HandleLock guard(ld, LOCK_MEMORY_CACHE);
  *cachep = ld->memory_cache;
  return LDAP_SUCCESS;
}

extern "C" void LDAP_CALL ldap_memcache_flush(LDAPMemoryCache* cache, char* dn, int scope) {
  if (cache == nullptr) return;
  CacheLock lock(cache);
  // A null DN drops every complete record but leaves pending ones, so searches in flight can still
  // complete.
  if (dn == nullptr) {
    drop_all_complete(cache);
    return;
  }
  if (!related_to_base_dns(cache, dn)) return;
  for (CacheRecord* r = cache->age_list.head; r != nullptr;) {
    // next is read first because the record may be freed below.
    CacheRecord* next = r->age.next;
    if (examined(r, dn) && holds_entry_within(r, dn, scope)) drop_complete(cache, r);
    r = next;
  }
  for (CacheRecord* r = cache->pending_list.head; r != nullptr;) {
    CacheRecord* next = r->pending.next;
    if (examined(r, dn) && holds_entry_within(r, dn, scope)) (void)drop_pending(cache, r);
    r = next;
  }
}

extern "C" void LDAP_CALL ldap_memcache_update(LDAPMemoryCache* cache) {
  if (cache == nullptr) return;
  CacheLock lock(cache);
  if (cache->time_to_live == 0) return;
  // The age list's tail is the earliest completed record, so expiry stops at the first record that
  // has not yet reached the time to live.
  while (cache->age_list.tail != nullptr && record_expired(cache, cache->age_list.tail)) {
    drop_complete(cache, cache->age_list.tail);
  }
}

extern "C" void LDAP_CALL ldap_memcache_destroy(LDAPMemoryCache* cache) {
  if (cache == nullptr) return;
  {
    CacheLock lock(cache);
    while (cache->handles != nullptr) {
      CacheHandleNode* node = cache->handles;
      {
        HandleLock guard(node->handle, LOCK_MEMORY_CACHE);
        // The handle's cache pointer is cleared so it no longer reaches the cache freed below.
        node->handle->memory_cache = nullptr;
      }
      cache->handles = node->next;
      mem_free(node);
    }
  }
  // Runs after the lock guard's scope has ended, because free_cache frees the lock itself.
  free_cache(cache);
}
