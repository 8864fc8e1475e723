// A map from message IDs to pointers, for the handle's indexes (requests
// by ID, queued response chains by ID): open addressing with linear
// probing, kept at most half full, grown by doubling through the
// allocation hooks. Deleting shifts the following entries back, so there
// are no tombstones and lookups never slow down as entries come and go.
// Not thread-safe: the owner's lock guards it.
#ifndef ALMANAC_ENGINE_ID_MAP_H
#define ALMANAC_ENGINE_ID_MAP_H

#include <cstdint>

namespace almanac {

struct IdMap;

// Adds key with a non-null value. False, with nothing changed, when the key
// is already there or memory to grow is short. *map may be null (an empty
// map) and is replaced when the map grows.
[[nodiscard]] bool id_map_insert(IdMap** map, int32_t key, void* value) noexcept;

// The value of key, or null.
[[nodiscard]] void* id_map_find(const IdMap* map, int32_t key) noexcept;

// Replaces the value of a present key; false when it is absent.
bool id_map_update(IdMap* map, int32_t key, void* value) noexcept;

// Removes key when its value is value. False when it is absent or has
// another value.
bool id_map_remove(IdMap* map, int32_t key, const void* value) noexcept;

// Frees the map and sets *map to null.
void id_map_free(IdMap** map) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_ID_MAP_H
