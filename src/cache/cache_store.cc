// The memory cache's store: the cache lock, the clock, size accounting
// with least-recently-used eviction, freeing records, expiry, copies of
// messages, and the DN scope test that flushing uses.
#include <cstring>
#include <ctime>

#include "cache/memcache.h"
#include "core/ascii.h"
#include "core/memory.h"

namespace almanac {

namespace {

// When null, cache_now falls back to the system time; set_cache_clock replaces it.
uint32_t (*g_clock)() = nullptr;

// Takes the least recently used complete record out; LDAP_NO_SUCH_OBJECT
// when there is none.
int evict_one(LDAPMemoryCache* cache) {
  // list_push adds at the head, so the tail of the recency list is the record used longest ago.
  CacheRecord* r = cache->recency_list.tail;
  if (r == nullptr) return LDAP_NO_SUCH_OBJECT;
  drop_complete(cache, r);
  return LDAP_SUCCESS;
}

uint32_t message_charge(uint32_t length) {
  // Content up to kInlineContent is covered by the fixed charges; longer content is charged in
  // full on top.
  return kMessageCharge + kMessageBufferCharge + (length > kInlineContent ? length : 0);
}

}  // namespace

CacheLock::CacheLock(LDAPMemoryCache* cache) noexcept : cache_(cache) {
  // The lock is taken only when both the mutex and the lock function are set, and the destructor
  // checks the same way, so a cache without thread functions runs unlocked.
  if (cache_->lock != nullptr && cache_->thread_fns.ltf_mutex_lock != nullptr) {
    cache_->thread_fns.ltf_mutex_lock(cache_->lock);
  }
}

CacheLock::~CacheLock() {
  if (cache_->lock != nullptr && cache_->thread_fns.ltf_mutex_unlock != nullptr) {
    cache_->thread_fns.ltf_mutex_unlock(cache_->lock);
  }
}

uint32_t cache_now() noexcept {
  if (g_clock != nullptr) return g_clock();
  return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) & 0xffffffffu);
}

void set_cache_clock(uint32_t (*clock)()) noexcept { g_clock = clock; }

void free_cache_key(CacheKey* key) noexcept {
  mem_free(key->text);
  key->text = nullptr;
  key->length = 0;
}

uint32_t cache_bucket_count(uint32_t size_limit) noexcept {
  // Example: a limit of 0 gives 131072 / 1512 / 1.5, cut to 57. 57 is odd but divisible by 3, so
  // 59 is returned. The result is always odd and at least 1.
  double limit = size_limit == 0 ? 131072.0 : static_cast<double>(size_limit);
  auto n = static_cast<uint32_t>(limit / 1512.0 / 1.5);
  if (n % 2 == 0) ++n;
  for (;;) {
    bool divisible = false;
    for (uint32_t d = 3; d < n / 2; ++d) {
      if (n % d == 0) {
        divisible = true;
        break;
      }
    }
    if (!divisible) return n;
    n += 2;
  }
}

int charge(LDAPMemoryCache* cache, uint32_t c, bool record) noexcept {
  cache->size_used += c;
  if (cache->size_limit != 0 && cache->size_used > cache->size_limit) {
    // When c exceeds everything charged to records, no eviction is tried. Otherwise records leave
    // least recently used first until the total fits. If the list runs dry, c is taken back, but
    // the evictions already done stay done.
    if (c > cache->size_of_records) {
      cache->size_used -= c;
      return LDAP_SIZELIMIT_EXCEEDED;
    }
    while (cache->size_used > cache->size_limit) {
      if (evict_one(cache) != LDAP_SUCCESS) {
        cache->size_used -= c;
        return LDAP_SIZELIMIT_EXCEEDED;
      }
    }
  }
  if (record) cache->size_of_records += c;
  return LDAP_SUCCESS;
}

void uncharge(LDAPMemoryCache* cache, uint32_t c, bool record) noexcept {
  cache->size_used -= c;
  if (record) cache->size_of_records -= c;
}

void free_record(LDAPMemoryCache* cache, CacheRecord* r) noexcept {
  // The record's own charge is recomputed from its base DN with terminator and its key, then given
  // back with its messages' charge. Callers take the record off its tables and lists first.
  uint32_t own = kRecordCharge + static_cast<uint32_t>(std::strlen(r->base_dn)) + 1 + r->key_length;
  uncharge(cache, own + r->messages_charge, true);
  ldap_msgfree(r->first_message);
  mem_free(r->base_dn);
  mem_free(r->key_text);
  mem_free(r);
}

void drop_complete(LDAPMemoryCache* cache, CacheRecord* r) noexcept {
  (void)table_remove(cache->lookup_table, r);
  list_unlink(&cache->age_list, r, &CacheRecord::age);
  list_unlink(&cache->recency_list, r, &CacheRecord::recency);
  free_record(cache, r);
}

int drop_pending(LDAPMemoryCache* cache, CacheRecord* r) noexcept {
  // The record is freed even when the table did not hold it; the result says which.
  int rc = table_remove(cache->pending_table, r);
  list_unlink(&cache->pending_list, r, &CacheRecord::pending);
  free_record(cache, r);
  return rc;
}

int drop_pending_of(LDAPMemoryCache* cache, LDAP* ld) noexcept {
  int rc = LDAP_NO_SUCH_OBJECT;
  CacheRecord* r = cache->pending_list.head;
  while (r != nullptr) {
    CacheRecord* next = r->pending.next;
    if (r->request.handle == ld) {
      (void)drop_pending(cache, r);
      rc = LDAP_SUCCESS;
    }
    r = next;
  }
  return rc;
}

void drop_all_complete(LDAPMemoryCache* cache) noexcept {
  // Every bucket is emptied first; the records are then freed through the age list, each also
  // leaving the recency list.
  for (uint32_t i = 0; i < cache->lookup_table->count; ++i)
    (void)table_take_bucket(cache->lookup_table, i);
  while (cache->age_list.head != nullptr) {
    CacheRecord* r = cache->age_list.head;
    list_unlink(&cache->age_list, r, &CacheRecord::age);
    list_unlink(&cache->recency_list, r, &CacheRecord::recency);
    r->bucket_next = nullptr;
    free_record(cache, r);
  }
}

bool record_expired(const LDAPMemoryCache* cache, const CacheRecord* r) noexcept {
  if (cache->time_to_live == 0) return false;
  // Unsigned subtraction keeps the age right across the 32-bit wrap: a completion time of
  // 0xfffffff0 and a now of 0x10 give 32.
  uint32_t age = cache_now() - r->completion_time;
  return age >= cache->time_to_live;
}

LDAPMessage* copy_messages(const LDAPMessage* chain, int msgid, int from_cache, uint32_t* charged,
                           int* rc) noexcept {
  *charged = 0;
  *rc = LDAP_SUCCESS;
  LDAPMessage* head = nullptr;
  LDAPMessage* last = nullptr;
  uint32_t total = 0;
  for (const LDAPMessage* m = chain; m != nullptr; m = m->chain) {
    if (m->msgtype != LDAP_RES_SEARCH_ENTRY && m->msgtype != LDAP_RES_SEARCH_RESULT) continue;
    BerElement reader = message_reader(m);
    LDAPMessage* copy = new_compact_message(msgid, m->msgtype, &reader);
    if (copy == nullptr) {
      // On failure the copies made so far are freed and *charged stays 0.
      ldap_msgfree(head);
      *rc = LDAP_NO_MEMORY;
      return nullptr;
    }
    copy->from_cache = from_cache;
    total += message_charge(copy->compact_length);
    if (last == nullptr) {
      head = copy;
    } else {
      last->chain = copy;
    }
    last = copy;
  }
  // tail is set only for chains of two or more copies. A chain with nothing to copy returns null
  // with LDAP_SUCCESS.
  if (head != nullptr) head->tail = last == head ? nullptr : last;
  *charged = total;
  return head;
}

bool dn_within_scope(const char* dn, const char* base, int scope) noexcept {
  char** d = ldap_explode_dn(dn, 0);
  char** b = ldap_explode_dn(base, 0);
  bool within = true;
  // If either DN cannot be split, the answer stays true.
  if (d != nullptr && b != nullptr) {
    int nd = 0;
    int nb = 0;
    while (d[nd] != nullptr) ++nd;
    while (b[nb] != nullptr) ++nb;
    // Components are matched from the last one, ignoring ASCII case. Example: cn=a,ou=x,o=y under
    // base ou=x,o=y leaves one extra component, so one-level and subtree say yes and base says no.
    while (nd > 0 && nb > 0 && compare_ignoring_ascii_case(d[nd - 1], b[nb - 1]) == 0) {
      --nd;
      --nb;
    }
    if (nb > 0) {
      within = false;
    } else if (nd == 0) {
      within = scope != LDAP_SCOPE_ONELEVEL;
    } else if (scope == LDAP_SCOPE_BASE) {
      within = false;
    } else if (scope != LDAP_SCOPE_SUBTREE) {
      within = nd == 1;
    }
  }
  ldap_value_free(d);
  ldap_value_free(b);
  return within;
}

}  // namespace almanac
