// The handle's index of outstanding requests by message ID, so that a
// response finds its request in constant time however many are
// outstanding and in whatever order the server answers them.
//
// The request list stays the record of what is outstanding; the index is
// only a shortcut into it. A request the index could not take (no memory
// to grow it, or a message ID already there, which takes two thousand
// million requests while one stays outstanding) is counted as unindexed,
// and while any are, a lookup that misses the index walks the list as
// before.
#ifndef ALMANAC_ENGINE_REQUEST_INDEX_H
#define ALMANAC_ENGINE_REQUEST_INDEX_H

#include <cstdint>

#include "engine/request.h"

namespace almanac {

// Adds a request just linked into the list. REQUIRES: LOCK_REQUESTS held.
void index_request(LDAP* ld, OutstandingRequest* r) noexcept;

// Removes a request being unlinked from the list. REQUIRES: LOCK_REQUESTS
// held.
void unindex_request(LDAP* ld, const OutstandingRequest* r) noexcept;

// The request with this message ID, or null. REQUIRES: LOCK_REQUESTS held.
[[nodiscard]] OutstandingRequest* find_indexed_request(LDAP* ld, int msgid) noexcept;

// Frees the index; the handle must have no requests left.
void free_request_index(LDAP* ld) noexcept;

}  // namespace almanac

#endif  // ALMANAC_ENGINE_REQUEST_INDEX_H
