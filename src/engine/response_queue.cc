// The response queue's list operations, each keeping the index of links
// exact: a chain's entry changes whenever the link before it does.
#include "engine/response_queue.h"

#include "core/handle.h"
#include "engine/id_map.h"

namespace almanac {
namespace {

// Records that the head of msgid's chain is now reached through link; a
// chain the index does not hold is simply left out.
void relink(LDAP* ld, LDAPMessage* head, LDAPMessage** link) {
  if (head != nullptr) (void)id_map_update(ld->response_index, head->msgid, link);
}

}  // namespace

LDAPMessage** queued_chain_link(LDAP* ld, int msgid) noexcept {
  auto** link = static_cast<LDAPMessage**>(id_map_find(ld->response_index, msgid));
  if (link != nullptr || ld->unindexed_chains == 0) return link;
  for (link = &ld->responses; *link != nullptr; link = &(*link)->next) {
    if ((*link)->msgid == msgid) return link;
  }
  return nullptr;
}

void push_chain(LDAP* ld, LDAPMessage* head) noexcept {
  head->next = ld->responses;
  ld->responses = head;
  if (!id_map_insert(&ld->response_index, head->msgid, &ld->responses)) ++ld->unindexed_chains;
  relink(ld, head->next, &head->next);
}

LDAPMessage* unlink_chain(LDAP* ld, LDAPMessage** link) noexcept {
  LDAPMessage* head = *link;
  *link = head->next;
  if (!id_map_remove(ld->response_index, head->msgid, link)) --ld->unindexed_chains;
  relink(ld, *link, link);
  head->next = nullptr;
  return head;
}

void replace_chain_head(LDAP* ld, LDAPMessage** link, LDAPMessage* new_head) noexcept {
  LDAPMessage* old_head = *link;
  new_head->next = old_head->next;
  old_head->next = nullptr;
  *link = new_head;
  // The chain's own entry still names link; the next chain is now reached
  // through the new head.
  relink(ld, new_head->next, &new_head->next);
}

void free_response_index(LDAP* ld) noexcept {
  id_map_free(&ld->response_index);
  ld->unindexed_chains = 0;
}

}  // namespace almanac
