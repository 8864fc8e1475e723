// Client-side sorting: reorders the entries of a result chain by
// attribute values, by DN or by keys the application computes, relinking
// the chain in place, and sorts value arrays.
//
// Every key is built before anything moves, so a failure while building
// them leaves the chain exactly as it was. The comparison functions are
// reached through the sort call itself (a lambda's capture), never through
// process-wide state, so sorts on several threads do not disturb each
// other.

#include <cstdint>
#include <cstring>

#include "core/ascii.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/message.h"
#include "parsing/client_sort_core.h"

namespace almanac {
namespace {

using StringCompare = LDAP_CMP_CALLBACK*;

// One entry's key lives in the sort's arena as its strings, one after
// another with their NULs; the record says where and how many (-1 for a
// null key, which sorts before every other). As many leading strings as
// fit are also copied into the record itself. The merge sort reads the
// records in order, and most comparisons are decided by those strings, so
// they need not reach into the arena: in the late passes of a large sort,
// neighbours often share their first string (a common surname), and
// fetching the second from a random place in a large arena for every such
// comparison would make the cost per entry grow with the number of
// entries.
struct KeyedEntry {
  LDAPMessage* message;
  uint32_t offset;
  int32_t count;
  uint8_t inline_count;  // leading strings held in head
  char head[31];
};
struct GeneratedKey {
  const struct berval* key;
  LDAPMessage* message;
};

// All keys of one sort in one growing block. Comparisons then read a
// compact region instead of a few separate blocks per entry spread over
// the heap, which keeps a large sort from waiting on memory; and no key
// block stays alive while the next one is read.
class KeyArena {
 public:
  KeyArena() noexcept = default;
  KeyArena(const KeyArena&) = delete;
  KeyArena& operator=(const KeyArena&) = delete;
  ~KeyArena() { mem_free(bytes_); }

  // Appends the strings of values (null: a null key) and fills in where
  // they are. False when memory runs out.
  [[nodiscard]] bool add(char** values, KeyedEntry* record) noexcept {
    record->offset = static_cast<uint32_t>(used_);
    record->count = -1;
    record->inline_count = 0;
    if (values == nullptr) return true;
    size_t need = 0;
    int32_t count = 0;
    for (char** v = values; *v != nullptr; ++v, ++count) need += std::strlen(*v) + 1;
    if (!reserve(need)) return false;
    size_t held = 0;
    bool holding = true;
    for (char** v = values; *v != nullptr; ++v) {
      size_t len = std::strlen(*v) + 1;
      std::memcpy(bytes_ + used_, *v, len);
      used_ += len;
      holding = holding && len <= sizeof record->head - held;
      if (holding) {
        std::memcpy(record->head + held, *v, len);
        held += len;
        ++record->inline_count;
      }
    }
    record->count = count;
    return true;
  }

  const char* at(uint32_t offset) const noexcept { return bytes_ + offset; }

 private:
  bool reserve(size_t need) noexcept {
    if (capacity_ - used_ >= need) return true;
    size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity - used_ < need) capacity *= 2;
    // Offsets are 32-bit: a key arena beyond 4 GiB is refused.
    if (capacity > UINT32_MAX) return false;
    auto* grown = static_cast<char*>(mem_realloc(bytes_, capacity));
    if (grown == nullptr) return false;
    bytes_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* bytes_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// Compares two keys element by element; a null key sorts first, and a key
// that runs out first sorts before the longer one.
int compare_keys(const KeyArena& arena, const KeyedEntry& a, const KeyedEntry& b,
                 StringCompare cmp) noexcept {
  if (a.count < 0 || b.count < 0) return (a.count < 0 ? 0 : 1) - (b.count < 0 ? 0 : 1);
  int32_t n = a.count < b.count ? a.count : b.count;
  // Each string is read from the record while it holds it, then from the
  // arena (where the strings stand in the same order).
  const char* x = a.head;
  const char* y = b.head;
  for (int32_t i = 0; i < n; ++i) {
    if (i == a.inline_count) x = arena.at(a.offset) + (x - a.head);
    if (i == b.inline_count) y = arena.at(b.offset) + (y - b.head);
    int r = cmp(x, y);
    if (r != 0) return r;
    x += std::strlen(x) + 1;
    y += std::strlen(y) + 1;
  }
  return (a.count > n ? 1 : 0) - (b.count > n ? 1 : 0);
}

// Adds the values of attrs in msg to the arena, in list order, as one key
// (null when it has none of them). False when memory runs out.
bool add_attribute_key(LDAP* ld, LDAPMessage* msg, char** attrs, KeyArena* arena,
                       KeyedEntry* record) noexcept {
  char** key = nullptr;
  for (char** attr = attrs; *attr != nullptr; ++attr) {
    char** values = ldap_get_values(ld, msg, *attr);
    if (values == nullptr) continue;
    if (key == nullptr) {
      key = values;  // the common case, one attribute: nothing to merge
      continue;
    }
    if (ldap_charray_merge(&key, values) != 0) {
      ldap_value_free(values);
      ldap_value_free(key);
      return false;
    }
    mem_free(values);  // its strings now belong to key
  }
  bool added = arena->add(key, record);
  ldap_value_free(key);
  return added;
}

// Adds the RDN values of msg's DN, from its own RDN up to the root.
bool add_dn_key(LDAP* ld, LDAPMessage* msg, KeyArena* arena, KeyedEntry* record) noexcept {
  char* dn = ldap_get_dn(ld, msg);
  char** key = ldap_explode_dn(dn, 1);
  ldap_memfree(dn);
  bool added = arena->add(key, record);
  ldap_value_free(key);
  return added;
}

// Links the sorted messages into *chain in order, followed by rest. The
// tail hints are cleared: they describe the old order.
template <typename Record>
void relink(LDAPMessage** chain, Record* sorted, size_t n, LDAPMessage* rest) noexcept {
  LDAPMessage** link = chain;
  for (size_t i = 0; i < n; ++i) {
    *link = sorted[i].message;
    sorted[i].message->tail = nullptr;
    link = &sorted[i].message->chain;
  }
  *link = rest;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_multisort_entries(LDAP* ld, LDAPMessage** chain, char** attr,
                                                LDAP_CMP_CALLBACK* cmp) {
  if (ld == nullptr || chain == nullptr || cmp == nullptr) return LDAP_PARAM_ERROR;
  int count = ldap_count_entries(ld, *chain);
  if (count < 2) return LDAP_SUCCESS;
  size_t n = static_cast<size_t>(count);
  // The records, then as many again as the merge sort's scratch space.
  auto* records = static_cast<KeyedEntry*>(mem_alloc(2 * n * sizeof(KeyedEntry)));
  if (records == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  KeyArena arena;
  LDAPMessage* msg = *chain;
  for (size_t i = 0; i < n; ++i, msg = msg->chain) {
    records[i].message = msg;
    bool added = attr != nullptr ? add_attribute_key(ld, msg, attr, &arena, &records[i])
                                 : add_dn_key(ld, msg, &arena, &records[i]);
    if (!added) {
      mem_free(records);
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  merge_sort(records, records + n, n, [&arena, cmp](const KeyedEntry& a, const KeyedEntry& b) {
    return compare_keys(arena, a, b, cmp) < 0;
  });
  relink(chain, records, n, msg);
  mem_free(records);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_sort_entries(LDAP* ld, LDAPMessage** chain, const char* attr,
                                           LDAP_CMP_CALLBACK* cmp) {
  char* attrs[2] = {const_cast<char*>(attr), nullptr};
  return ldap_multisort_entries(ld, chain, attr != nullptr ? attrs : nullptr, cmp);
}

extern "C" int LDAP_CALL ldap_keysort_entries(LDAP* ld, LDAPMessage** chain, void* arg,
                                              LDAP_KEYGEN_CALLBACK* gen, LDAP_KEYCMP_CALLBACK* cmp,
                                              LDAP_KEYFREE_CALLBACK* fre) {
  // Without a key function there is nothing to sort by: refused.
  if (ld == nullptr || chain == nullptr || gen == nullptr || cmp == nullptr)
    return LDAP_PARAM_ERROR;
  int count = ldap_count_entries(ld, *chain);
  if (count < 2) return LDAP_SUCCESS;
  size_t n = static_cast<size_t>(count);
  auto* records = static_cast<GeneratedKey*>(mem_alloc(2 * n * sizeof(GeneratedKey)));
  if (records == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  LDAPMessage* msg = *chain;
  for (size_t i = 0; i < n; ++i, msg = msg->chain) {
    records[i].message = msg;
    records[i].key = gen(arg, ld, msg);
    if (records[i].key == nullptr) {
      if (fre != nullptr) {
        for (size_t j = i; j-- > 0;) fre(arg, records[j].key);
      }
      mem_free(records);
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
  }
  merge_sort(records, records + n, n, [arg, cmp](const GeneratedKey& a, const GeneratedKey& b) {
    return cmp(arg, a.key, b.key) < 0;
  });
  relink(chain, records, n, msg);
  if (fre != nullptr) {
    for (size_t i = 0; i < n; ++i) fre(arg, records[i].key);
  }
  mem_free(records);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_sort_values(LDAP* ld, char** vals, LDAP_VALCMP_CALLBACK* cmp) {
  if (ld == nullptr || cmp == nullptr) return LDAP_PARAM_ERROR;
  if (vals == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  size_t n = 0;
  while (vals[n] != nullptr) ++n;
  if (n < 2) return LDAP_SUCCESS;
  auto less = [cmp](const char* a, const char* b) { return cmp(&a, &b) < 0; };
  auto** scratch = static_cast<char**>(mem_alloc(n * sizeof(char*)));
  if (scratch == nullptr) {
    heap_sort(vals, n, less);  // this call has no way to report memory failure
    return LDAP_SUCCESS;
  }
  merge_sort(vals, scratch, n, less);
  mem_free(scratch);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_sort_strcasecmp(const char** a, const char** b) {
  if (a == nullptr || b == nullptr || *a == nullptr || *b == nullptr) return 0;
  return almanac::compare_ignoring_ascii_case(*a, *b);
}
