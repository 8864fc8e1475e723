// The request index: open addressing with linear probing over message IDs,
// kept at most half full, with deletion by shifting the following entries
// back (no tombstones, so lookups never slow down as requests come and go).
#include "engine/request_index.h"

#include "core/memory.h"

namespace almanac {

struct RequestIndex {
  uint32_t capacity;  // a power of two
  uint32_t count;
  struct Slot {
    int32_t msgid;
    OutstandingRequest* request;  // null: the slot is empty
  } slots[1];
};

namespace {

constexpr uint32_t kFirstCapacity = 64;

size_t block_size(uint32_t capacity) {
  return sizeof(RequestIndex) + sizeof(RequestIndex::Slot) * (capacity - 1);
}

// Message IDs are mostly consecutive: a multiplicative hash spreads them.
uint32_t home_slot(const RequestIndex* index, int32_t msgid) {
  return (static_cast<uint32_t>(msgid) * 0x9E3779B1u) & (index->capacity - 1);
}

RequestIndex* new_index(uint32_t capacity) {
  auto* index = static_cast<RequestIndex*>(mem_calloc(1, block_size(capacity)));
  if (index != nullptr) index->capacity = capacity;
  return index;
}

// Places a request known not to be there, in an index with room.
void place(RequestIndex* index, int32_t msgid, OutstandingRequest* r) {
  uint32_t mask = index->capacity - 1;
  uint32_t i = home_slot(index, msgid);
  while (index->slots[i].request != nullptr) i = (i + 1) & mask;
  index->slots[i].msgid = msgid;
  index->slots[i].request = r;
  ++index->count;
}

// Doubles the index, or makes the first one. False without memory.
bool grow(LDAP* ld) {
  RequestIndex* old = ld->request_index;
  RequestIndex* index = new_index(old == nullptr ? kFirstCapacity : old->capacity * 2);
  if (index == nullptr) return false;
  if (old != nullptr) {
    for (uint32_t i = 0; i < old->capacity; ++i) {
      if (old->slots[i].request != nullptr) place(index, old->slots[i].msgid, old->slots[i].request);
    }
    mem_free(old);
  }
  ld->request_index = index;
  return true;
}

// The slot holding msgid, or capacity when there is none.
uint32_t find_slot(const RequestIndex* index, int32_t msgid) {
  uint32_t mask = index->capacity - 1;
  for (uint32_t i = home_slot(index, msgid);; i = (i + 1) & mask) {
    if (index->slots[i].request == nullptr) return index->capacity;
    if (index->slots[i].msgid == msgid) return i;
  }
}

}  // namespace

void index_request(LDAP* ld, OutstandingRequest* r) noexcept {
  RequestIndex* index = ld->request_index;
  bool taken = false;
  if (index == nullptr || find_slot(index, r->msgid) == index->capacity) {
    if ((index == nullptr || (index->count + 1) * 2 > index->capacity) && !grow(ld)) {
      taken = false;
    } else {
      place(ld->request_index, r->msgid, r);
      taken = true;
    }
  }
  if (!taken) ++ld->unindexed_requests;
}

void unindex_request(LDAP* ld, const OutstandingRequest* r) noexcept {
  RequestIndex* index = ld->request_index;
  uint32_t i = index == nullptr ? 0 : find_slot(index, r->msgid);
  if (index == nullptr || i == index->capacity || index->slots[i].request != r) {
    --ld->unindexed_requests;
    return;
  }
  // Shift back every following entry of the run that may sit in the freed
  // slot (its home slot is not between the gap and where it is).
  uint32_t mask = index->capacity - 1;
  uint32_t gap = i;
  for (uint32_t j = (i + 1) & mask; index->slots[j].request != nullptr; j = (j + 1) & mask) {
    uint32_t home = home_slot(index, index->slots[j].msgid);
    bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    index->slots[gap] = index->slots[j];
    gap = j;
  }
  index->slots[gap].request = nullptr;
  index->slots[gap].msgid = 0;
  --index->count;
}

OutstandingRequest* find_indexed_request(LDAP* ld, int msgid) noexcept {
  RequestIndex* index = ld->request_index;
  if (index != nullptr) {
    uint32_t i = find_slot(index, msgid);
    if (i != index->capacity) return index->slots[i].request;
  }
  if (ld->unindexed_requests == 0) return nullptr;
  for (OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (r->msgid == msgid) return r;
  }
  return nullptr;
}

void free_request_index(LDAP* ld) noexcept {
  mem_free(ld->request_index);
  ld->request_index = nullptr;
  ld->unindexed_requests = 0;
}

}  // namespace almanac
