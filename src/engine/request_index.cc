// The request index: the message-ID map, with a count of the requests it
// could not take.
#include "engine/request_index.h"

#include "engine/id_map.h"

namespace almanac {

void index_request(LDAP* ld, OutstandingRequest* r) noexcept {
  if (!id_map_insert(&ld->request_index, r->msgid, r)) ++ld->unindexed_requests;
}

void unindex_request(LDAP* ld, const OutstandingRequest* r) noexcept {
  if (!id_map_remove(ld->request_index, r->msgid, r)) --ld->unindexed_requests;
}

OutstandingRequest* find_indexed_request(LDAP* ld, int msgid) noexcept {
  auto* r = static_cast<OutstandingRequest*>(id_map_find(ld->request_index, msgid));
  if (r != nullptr || ld->unindexed_requests == 0) return r;
  for (r = ld->requests; r != nullptr; r = r->next) {
    if (r->msgid == msgid) return r;
  }
  return nullptr;
}

void free_request_index(LDAP* ld) noexcept {
  id_map_free(&ld->request_index);
  ld->unindexed_requests = 0;
}

}  // namespace almanac
