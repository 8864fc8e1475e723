// How searches meet the memory cache: serving a stored answer under a new
// message ID through the handle's response queue, registering a search
// that was sent, collecting its entries and result as ldap_result hands
// them out, and withdrawing it when it is abandoned.
//
// Each hook takes the handle's LOCK_MEMORY_CACHE and then the cache lock.
// Stored messages are never handed out: every caller gets copies, so one
// stored answer serves any number of handles at once.
#include <cstring>

#include "cache/memcache.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/response_queue.h"

namespace almanac {

namespace {

// Makes a pending record complete: out of the pending table and list, into
// the lookup table and onto the age and recency lists. A record whose key
// is stored already is freed: the answer stored first stays.
int complete(LDAPMemoryCache* cache, CacheRecord* r) {
  (void)table_remove(cache->pending_table, r);
  list_unlink(&cache->pending_list, r, &CacheRecord::pending);
  r->request = CacheRequestId{nullptr, -1};
  r->completion_time = cache_now();
  int rc = table_insert(cache->lookup_table, r);
  if (rc != LDAP_SUCCESS) {
    free_record(cache, r);
    return rc;
  }
  list_push(&cache->age_list, r, &CacheRecord::age);
  list_push(&cache->recency_list, r, &CacheRecord::recency);
  return LDAP_SUCCESS;
}

// Runs body(cache, record) on the pending record of (ld, msgid) under the
// handle's LOCK_MEMORY_CACHE and the cache lock; returns its result, or
// the look-up's when there is no such record.
template <typename Body>
int with_pending(LDAP* ld, int msgid, Body&& body) {
  HandleLock guard(ld, LOCK_MEMORY_CACHE);
  LDAPMemoryCache* cache = ld->memory_cache;
  if (cache == nullptr) return LDAP_LOCAL_ERROR;
  CacheLock lock(cache);
  CacheRecord* r = nullptr;
  int rc = table_find_request(cache->pending_table, ld, msgid, &r);
  return rc != LDAP_SUCCESS ? rc : body(cache, r);
}

}  // namespace

int cache_serve_search(LDAP* ld, int msgid, const CacheKey& key) noexcept {
  if (ld == nullptr || msgid < 0) return LDAP_PARAM_ERROR;
  HandleLock guard(ld, LOCK_MEMORY_CACHE);
  LDAPMemoryCache* cache = ld->memory_cache;
  if (cache == nullptr) return LDAP_LOCAL_ERROR;
  CacheLock lock(cache);
  CacheRecord* r = nullptr;
  if (table_find_key(cache->lookup_table, key, &r) != LDAP_SUCCESS) return LDAP_NO_SUCH_OBJECT;
  if (record_expired(cache, r)) {
    drop_complete(cache, r);
    return LDAP_NO_SUCH_OBJECT;
  }
  list_unlink(&cache->recency_list, r, &CacheRecord::recency);
  list_push(&cache->recency_list, r, &CacheRecord::recency);
  uint32_t charged = 0;
  int rc = LDAP_SUCCESS;
  LDAPMessage* copy = copy_messages(r->first_message, msgid, 1, &charged, &rc);
  if (copy == nullptr) return rc == LDAP_SUCCESS ? LDAP_NO_SUCH_OBJECT : rc;
  HandleLock responses(ld, LOCK_RESPONSES);
  LDAPMessage** link = queued_chain_link(ld, msgid);
  if (link != nullptr) {
    chain_append(*link, copy);
    copy->tail = nullptr;
  } else {
    push_chain(ld, copy);
  }
  return LDAP_SUCCESS;
}

int cache_register_search(LDAP* ld, int msgid, CacheKey* key, const char* base) noexcept {
  MemBlock text(key->text);
  uint32_t key_length = key->length;
  key->text = nullptr;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (base == nullptr) base = "";
  HandleLock guard(ld, LOCK_MEMORY_CACHE);
  LDAPMemoryCache* cache = ld->memory_cache;
  if (cache == nullptr) return LDAP_LOCAL_ERROR;
  CacheLock lock(cache);
  CacheRecord* existing = nullptr;
  if (table_find_request(cache->pending_table, ld, msgid, &existing) == LDAP_SUCCESS)
    return LDAP_ALREADY_EXISTS;
  auto* r = static_cast<CacheRecord*>(mem_calloc(1, sizeof(CacheRecord)));
  char* base_copy = duplicate_string(base);
  if (r == nullptr || base_copy == nullptr) {
    mem_free(r);
    mem_free(base_copy);
    return LDAP_NO_MEMORY;
  }
  uint32_t own = kRecordCharge + static_cast<uint32_t>(std::strlen(base)) + 1 + key_length;
  if (charge(cache, own, true) != LDAP_SUCCESS) {
    mem_free(r);
    mem_free(base_copy);
    return LDAP_SIZELIMIT_EXCEEDED;
  }
  r->base_dn = base_copy;
  r->key = key->crc;
  r->key_text = static_cast<char*>(text.release());
  r->key_length = key_length;
  r->request = CacheRequestId{ld, msgid};
  int rc = table_insert(cache->pending_table, r);
  if (rc != LDAP_SUCCESS) {
    free_record(cache, r);
    return rc;
  }
  list_push(&cache->pending_list, r, &CacheRecord::pending);
  return LDAP_SUCCESS;
}

int cache_collect_results(LDAP* ld, int msgid, int final, const LDAPMessage* chain) noexcept {
  if (ld == nullptr || chain == nullptr) return LDAP_PARAM_ERROR;
  return with_pending(ld, msgid, [&](LDAPMemoryCache* cache, CacheRecord* r) {
    uint32_t charged = 0;
    int rc = LDAP_SUCCESS;
    LDAPMessage* copies = copy_messages(chain, msgid, 0, &charged, &rc);
    if (rc != LDAP_SUCCESS) return drop_pending(cache, r);
    if (copies != nullptr) {
      if (charge(cache, charged, true) != LDAP_SUCCESS) {
        ldap_msgfree(copies);
        return drop_pending(cache, r);
      }
      LDAPMessage* last = chain_last(copies);
      copies->tail = nullptr;
      if (r->last_message == nullptr) {
        r->first_message = copies;
      } else {
        r->last_message->chain = copies;
      }
      r->last_message = last;
      r->messages_charge += charged;
    }
    return final == 0 ? LDAP_SUCCESS : complete(cache, r);
  });
}

int cache_forget_request(LDAP* ld, int msgid) noexcept {
  if (ld == nullptr || msgid < 0) return LDAP_PARAM_ERROR;
  return with_pending(
      ld, msgid, [](LDAPMemoryCache* cache, CacheRecord* r) { return drop_pending(cache, r); });
}

}  // namespace almanac
