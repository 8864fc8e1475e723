// The message-ID map: open addressing over a power-of-two table.
#include "engine/id_map.h"

#include "core/memory.h"

namespace almanac {

struct IdMap {
  uint32_t capacity;  // a power of two
  uint32_t count;
  struct Slot {
    int32_t key;
    void* value;  // null: the slot is empty
  } slots[1];
};

namespace {

constexpr uint32_t kFirstCapacity = 64;

size_t block_size(uint32_t capacity) { return sizeof(IdMap) + sizeof(IdMap::Slot) * (capacity - 1); }

// Message IDs are mostly consecutive: a multiplicative hash spreads them.
uint32_t home_slot(const IdMap* map, int32_t key) {
  return (static_cast<uint32_t>(key) * 0x9E3779B1u) & (map->capacity - 1);
}

// The slot holding key, or capacity when there is none.
uint32_t find_slot(const IdMap* map, int32_t key) {
  uint32_t mask = map->capacity - 1;
  for (uint32_t i = home_slot(map, key);; i = (i + 1) & mask) {
    if (map->slots[i].value == nullptr) return map->capacity;
    if (map->slots[i].key == key) return i;
  }
}

// Places a key known not to be there, in a map with room.
void place(IdMap* map, int32_t key, void* value) {
  uint32_t mask = map->capacity - 1;
  uint32_t i = home_slot(map, key);
  while (map->slots[i].value != nullptr) i = (i + 1) & mask;
  map->slots[i].key = key;
  map->slots[i].value = value;
  ++map->count;
}

// Doubles the map, or makes the first one. False without memory.
bool grow(IdMap** map) {
  IdMap* old = *map;
  uint32_t capacity = old == nullptr ? kFirstCapacity : old->capacity * 2;
  auto* grown = static_cast<IdMap*>(mem_calloc(1, block_size(capacity)));
  if (grown == nullptr) return false;
  grown->capacity = capacity;
  if (old != nullptr) {
    for (uint32_t i = 0; i < old->capacity; ++i) {
      if (old->slots[i].value != nullptr) place(grown, old->slots[i].key, old->slots[i].value);
    }
    mem_free(old);
  }
  *map = grown;
  return true;
}

}  // namespace

bool id_map_insert(IdMap** map, int32_t key, void* value) noexcept {
  if (*map != nullptr && find_slot(*map, key) != (*map)->capacity) return false;
  if ((*map == nullptr || ((*map)->count + 1) * 2 > (*map)->capacity) && !grow(map)) return false;
  place(*map, key, value);
  return true;
}

void* id_map_find(const IdMap* map, int32_t key) noexcept {
  if (map == nullptr) return nullptr;
  uint32_t i = find_slot(map, key);
  return i == map->capacity ? nullptr : map->slots[i].value;
}

bool id_map_update(IdMap* map, int32_t key, void* value) noexcept {
  if (map == nullptr) return false;
  uint32_t i = find_slot(map, key);
  if (i == map->capacity) return false;
  map->slots[i].value = value;
  return true;
}

bool id_map_remove(IdMap* map, int32_t key, const void* value) noexcept {
  if (map == nullptr) return false;
  uint32_t i = find_slot(map, key);
  if (i == map->capacity || map->slots[i].value != value) return false;
  // Shift back every following entry of the run that may sit in the freed
  // slot (its home slot is not between the gap and where it is).
  uint32_t mask = map->capacity - 1;
  uint32_t gap = i;
  for (uint32_t j = (i + 1) & mask; map->slots[j].value != nullptr; j = (j + 1) & mask) {
    uint32_t home = home_slot(map, map->slots[j].key);
    bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    map->slots[gap] = map->slots[j];
    gap = j;
  }
  map->slots[gap].value = nullptr;
  map->slots[gap].key = 0;
  --map->count;
  return true;
}

void id_map_free(IdMap** map) noexcept {
  mem_free(*map);
  *map = nullptr;
}

}  // namespace almanac
