// The memory cache's two hash tables (complete records by search key,
// pending records by request) and its doubly linked record lists.
//
// Both tables start with the bucket count the size limit gives and double
// when they hold more than two records per bucket, so that a look-up costs
// the same with a hundred records or a hundred thousand. Growing is
// best-effort: without memory the table keeps its buckets.
#include <cstring>

#include "cache/memcache.h"
#include "core/memory.h"

namespace almanac {

namespace {

// The handle's address, cut to 32 bits and rotated by 20, is mixed with a multiple of msgid.
uint32_t request_hash(const LDAP* ld, int msgid) {
  auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ld));
  uint32_t rotated = (address << 20) | (address >> 12);
  return rotated ^ (static_cast<uint32_t>(msgid) * 0x9e3779b1u);
}

// A request table hashes the handle and message id; a key table uses the record's stored key, the
// same value table_find_key looks up with.
uint32_t record_hash(const CacheHashTable* table, const CacheRecord* r) {
  return table->by_request ? request_hash(r->request.handle, r->request.msgid) : r->key;
}

void grow(CacheHashTable* table) {
  // The cap keeps count * 2 + 1 within 32 bits; past it the table stops growing.
  if (table->count > 0x3fffffffu) return;
  // Example: 59 buckets become 119, and every record is rehashed from its full hash. Without
  // memory the old buckets stay.
  uint32_t count = table->count * 2 + 1;
  auto* buckets = static_cast<CacheRecord**>(mem_calloc(count, sizeof(CacheRecord*)));
  if (buckets == nullptr) return;
  for (uint32_t i = 0; i < table->count; ++i) {
    CacheRecord* r = table->buckets[i];
    while (r != nullptr) {
      CacheRecord* next = r->bucket_next;
      uint32_t at = record_hash(table, r) % count;
      r->bucket_next = buckets[at];
      buckets[at] = r;
      r = next;
    }
  }
  mem_free(table->buckets);
  table->buckets = buckets;
  table->count = count;
}

bool same_key(const CacheRecord* r, const CacheKey& key) {
  return r->key == key.crc && r->key_length == key.length &&
         (key.length == 0 || std::memcmp(r->key_text, key.text, key.length) == 0);
}

}  // namespace

CacheHashTable* new_cache_table(uint32_t count, bool by_request) noexcept {
  auto* table = static_cast<CacheHashTable*>(mem_calloc(1, sizeof(CacheHashTable)));
  if (table == nullptr) return nullptr;
  // count must be above zero because it is the modulus of every hash; cache_bucket_count gives at
  // least 1.
  table->buckets = static_cast<CacheRecord**>(mem_calloc(count, sizeof(CacheRecord*)));
  if (table->buckets == nullptr) {
    mem_free(table);
    return nullptr;
  }
  table->count = count;
  table->by_request = by_request;
  return table;
}

void free_cache_table(CacheHashTable* table) noexcept {
  if (table == nullptr) return;
  mem_free(table->buckets);
  mem_free(table);
}

int table_insert(CacheHashTable* table, CacheRecord* record) noexcept {
  uint32_t at = record_hash(table, record) % table->count;
  for (CacheRecord* r = table->buckets[at]; r != nullptr; r = r->bucket_next) {
    bool clash = table->by_request
                     ? r->request.handle == record->request.handle &&
                           r->request.msgid == record->request.msgid
                     : same_key(r, CacheKey{record->key, record->key_length, record->key_text});
    // A duplicate, meaning the same handle and message id or the same key, is refused and nothing
    // changes.
    if (clash) return LDAP_ALREADY_EXISTS;
  }
  record->bucket_next = table->buckets[at];
  table->buckets[at] = record;
  // Growth comes once records exceed two per bucket: with 59 buckets, the 119th record grows the
  // table.
  if (++table->records > table->count * 2) grow(table);
  return LDAP_SUCCESS;
}

int table_find_key(CacheHashTable* table, const CacheKey& key, CacheRecord** out) noexcept {
  *out = nullptr;
  for (CacheRecord* r = table->buckets[key.crc % table->count]; r != nullptr; r = r->bucket_next) {
    if (same_key(r, key)) {
      *out = r;
      return LDAP_SUCCESS;
    }
  }
  return LDAP_NO_SUCH_OBJECT;
}

int table_find_request(CacheHashTable* table, LDAP* ld, int msgid, CacheRecord** out) noexcept {
  *out = nullptr;
  for (CacheRecord* r = table->buckets[request_hash(ld, msgid) % table->count]; r != nullptr;
       r = r->bucket_next) {
    if (r->request.handle == ld && r->request.msgid == msgid) {
      *out = r;
      return LDAP_SUCCESS;
    }
  }
  return LDAP_NO_SUCH_OBJECT;
}

int table_remove(CacheHashTable* table, CacheRecord* record) noexcept {
  // Walking link pointers removes a bucket head and a later record the same way. An absent record
  // leaves the count untouched.
  CacheRecord** link = &table->buckets[record_hash(table, record) % table->count];
  while (*link != nullptr && *link != record) link = &(*link)->bucket_next;
  if (*link == nullptr) return LDAP_NO_SUCH_OBJECT;
  *link = record->bucket_next;
  record->bucket_next = nullptr;
  --table->records;
  return LDAP_SUCCESS;
}

CacheRecord* table_take_bucket(CacheHashTable* table, uint32_t i) noexcept {
  if (i >= table->count) return nullptr;
  CacheRecord* chain = table->buckets[i];
  table->buckets[i] = nullptr;
  // The chain stays linked through bucket_next for the caller, while the record count drops by its
  // length.
  for (CacheRecord* r = chain; r != nullptr; r = r->bucket_next) --table->records;
  return chain;
}

// The member pointer picks which links to use, so one record can sit on the age, recency and
// pending lists at once.
void list_push(CacheList* list, CacheRecord* r, CacheLinks CacheRecord::*links) noexcept {
  (r->*links).prev = nullptr;
  (r->*links).next = list->head;
  if (list->head != nullptr) {
    (list->head->*links).prev = r;
  } else {
    list->tail = r;
  }
  list->head = r;
}

void list_unlink(CacheList* list, CacheRecord* r, CacheLinks CacheRecord::*links) noexcept {
  CacheLinks& l = r->*links;
  if (l.prev != nullptr) {
    (l.prev->*links).next = l.next;
  } else if (list->head == r) {
    list->head = l.next;
  } else {
    return;  // not on this list
  }
  if (l.next != nullptr) {
    (l.next->*links).prev = l.prev;
  } else {
    list->tail = l.prev;
  }
  // Cleared links make a second unlink do nothing, since a record with no prev that is not the
  // head counts as off the list.
  l.prev = nullptr;
  l.next = nullptr;
}

}  // namespace almanac
