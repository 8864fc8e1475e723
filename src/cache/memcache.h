// The memory cache shared between handles: its records, its two hash
// tables and three lists, and the store operations the exported functions
// and the search hooks are built from.
//
// A record is pending (in the pending table and on the pending list) from
// the moment its search is registered until its final result arrives; it is
// then complete (in the lookup table, on the age list and on the recency
// list) until it expires, is evicted, is flushed or the cache is destroyed.
// Every byte the cache holds is charged against its size limit (see
// charge()); giving a record up gives its charges back.
//
// A record keeps the full text its search key was made from, and a hit
// compares that text as well as the 32-bit key: two searches whose texts
// differ never share an answer, whatever their CRCs.
//
// Everything here REQUIRES the cache lock held (CacheLock), unless said
// otherwise.
#ifndef ALMANAC_CACHE_MEMCACHE_H
#define ALMANAC_CACHE_MEMCACHE_H

#include <cstdint>

#include "core/ascii.h"
#include "core/handle.h"
#include "engine/message.h"
#include "ldap.h"

namespace almanac {

struct CacheRecord;

// A sent search request: its handle and message ID. A complete record has
// no handle and the message ID -1.
struct CacheRequestId {
  LDAP* handle;
  int32_t msgid;
};

// One pair of links of a doubly linked list of records.
struct CacheLinks {
  CacheRecord* prev;
  CacheRecord* next;
};

// A doubly linked list of records, most recent at the head.
struct CacheList {
  CacheRecord* head;
  CacheRecord* tail;
};

struct CacheRecord {
  char* base_dn;               // owned copy of the search base
  uint32_t key;                // CRC-32 of key_text
  uint32_t messages_charge;    // the charges of the stored messages
  uint32_t completion_time;    // seconds, low 32 bits, when it became complete
  LDAPMessage* first_message;  // stored copies, in arrival order (owned)
  LDAPMessage* last_message;
  CacheRequestId request;
  CacheLinks age;      // complete records, most recently completed first
  CacheLinks recency;  // complete records, most recently used first
  CacheLinks pending;  // pending records, most recently registered first
  CacheRecord* bucket_next;
  char* key_text;  // what the key was made from (owned, key_length bytes)
  uint32_t key_length;
};

// A chained hash table of records. The lookup table hashes the search key,
// the pending table the request. The table doubles (without further
// charges) when it holds more than two records per bucket, so that chains
// stay short whatever the size limit.
struct CacheHashTable {
  CacheRecord** buckets;
  uint32_t count;
  uint32_t records;
  bool by_request;  // the pending table
};

// The search key handed from cache_search_key to the other hooks: the CRC
// and the text it was computed over (owned; free with free_cache_key).
struct CacheKey {
  uint32_t crc;
  uint32_t length;
  char* text;
};

void free_cache_key(CacheKey* key) noexcept;

// A handle attached to a cache.
struct CacheHandleNode {
  LDAP* handle;
  CacheHandleNode* next;
};

}  // namespace almanac

struct LDAPMemoryCache {
  uint32_t time_to_live;  // seconds; 0: nothing expires
  uint32_t size_limit;    // bytes; 0: no limit
  uint32_t size_used;
  uint32_t size_of_records;
  char** base_dns;  // owned, null-terminated, or null
  void* lock;       // made with thread_fns, or null
  almanac::CacheHandleNode* handles;
  almanac::CacheHashTable* pending_table;
  almanac::CacheHashTable* lookup_table;
  almanac::CacheList age_list;
  almanac::CacheList recency_list;
  almanac::CacheList pending_list;
  ThreadFunctions thread_fns;
};

namespace almanac {

// Fixed charges, in bytes.
inline constexpr uint32_t kCacheCharge = 184;
inline constexpr uint32_t kBucketCharge = 8;
inline constexpr uint32_t kHandleCharge = 16;
inline constexpr uint32_t kRecordCharge = 112;
inline constexpr uint32_t kMessageCharge = 40;
inline constexpr uint32_t kMessageBufferCharge = 1512;
inline constexpr uint32_t kInlineContent = 1024;

// Holds a cache's lock for a scope (nothing when the cache has none).
class CacheLock {
 public:
  explicit CacheLock(LDAPMemoryCache* cache) noexcept;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock();

 private:
  LDAPMemoryCache* cache_;
};

// The clock the cache reads: seconds since 1970, low 32 bits. Tests may
// replace it (null restores the C library's time). Not locked: set it up
// before threads use caches.
uint32_t cache_now() noexcept;
void set_cache_clock(uint32_t (*clock)()) noexcept;

// The bucket count both tables get for a size limit.
[[nodiscard]] uint32_t cache_bucket_count(uint32_t size_limit) noexcept;

// Charges c bytes, evicting the least recently used complete records as
// needed; record charges also count as records. Returns 0 or
// LDAP_SIZELIMIT_EXCEEDED (nothing charged).
[[nodiscard]] int charge(LDAPMemoryCache* cache, uint32_t c, bool record) noexcept;
void uncharge(LDAPMemoryCache* cache, uint32_t c, bool record) noexcept;

// Tables. Results: 0, LDAP_ALREADY_EXISTS, LDAP_NO_SUCH_OBJECT, or
// LDAP_OPERATIONS_ERROR for a bucket index outside the table.
[[nodiscard]] CacheHashTable* new_cache_table(uint32_t count, bool by_request) noexcept;
void free_cache_table(CacheHashTable* table) noexcept;
[[nodiscard]] int table_insert(CacheHashTable* table, CacheRecord* record) noexcept;
[[nodiscard]] int table_find_key(CacheHashTable* table, const CacheKey& key,
                                 CacheRecord** out) noexcept;
[[nodiscard]] int table_find_request(CacheHashTable* table, LDAP* ld, int msgid,
                                     CacheRecord** out) noexcept;
[[nodiscard]] int table_remove(CacheHashTable* table, CacheRecord* record) noexcept;
// Unlinks every record of bucket i and hands back the chain (linked through
// bucket_next).
[[nodiscard]] CacheRecord* table_take_bucket(CacheHashTable* table, uint32_t i) noexcept;

// List links.
void list_push(CacheList* list, CacheRecord* r, CacheLinks CacheRecord::*links) noexcept;
void list_unlink(CacheList* list, CacheRecord* r, CacheLinks CacheRecord::*links) noexcept;

// Frees a record with its messages, giving back its charges. The record
// must be out of every table and list.
void free_record(LDAPMemoryCache* cache, CacheRecord* r) noexcept;
// Takes a complete record out of the lookup table and the age and recency
// lists, and frees it.
void drop_complete(LDAPMemoryCache* cache, CacheRecord* r) noexcept;
// Takes a pending record out of the pending table and list, and frees it.
// Returns the removal's result.
int drop_pending(LDAPMemoryCache* cache, CacheRecord* r) noexcept;
// Drops every pending record of a handle; LDAP_NO_SUCH_OBJECT when it has
// none.
int drop_pending_of(LDAPMemoryCache* cache, LDAP* ld) noexcept;
// Drops every complete record (a flush without a DN).
void drop_all_complete(LDAPMemoryCache* cache) noexcept;

// True when a complete record has reached the time to live.
[[nodiscard]] bool record_expired(const LDAPMemoryCache* cache, const CacheRecord* r) noexcept;

// Copies a chain of messages (search references are left out), each copy
// taking msgid and from_cache. The copies' total charge goes to *charged.
// Null with LDAP_NO_MEMORY in *rc when a copy cannot be made (nothing is
// left allocated); an empty chain gives null with *rc 0.
[[nodiscard]] LDAPMessage* copy_messages(const LDAPMessage* chain, int msgid, int from_cache,
                                         uint32_t* charged, int* rc) noexcept;

// Whether dn lies within scope of base (ldap_explode_dn components,
// compared case-blind from the last; a DN that cannot be split counts as
// within).
[[nodiscard]] bool dn_within_scope(const char* dn, const char* base, int scope) noexcept;

// The search hooks (see search_hooks.cc). Each takes the handle's
// LOCK_MEMORY_CACHE and then the cache lock; callers hold neither.
[[nodiscard]] int cache_search_key(LDAP* ld, const char* base, int scope, const char* filter,
                                   char** attrs, int attrsonly, LDAPControl** serverctrls,
                                   LDAPControl** clientctrls, CacheKey* out) noexcept;
[[nodiscard]] int cache_serve_search(LDAP* ld, int msgid, const CacheKey& key) noexcept;
// Takes the key's text over (whatever the result).
[[nodiscard]] int cache_register_search(LDAP* ld, int msgid, CacheKey* key,
                                        const char* base) noexcept;
[[nodiscard]] int cache_collect_results(LDAP* ld, int msgid, int final,
                                        const LDAPMessage* chain) noexcept;
[[nodiscard]] int cache_forget_request(LDAP* ld, int msgid) noexcept;

}  // namespace almanac

#endif  // ALMANAC_CACHE_MEMCACHE_H
