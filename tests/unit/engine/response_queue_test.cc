// The queue of uncollected responses: through any mix of queuing, taking
// out and replacing chain heads, a chain is found through exactly the link
// a walk of the list finds, and the list holds exactly the chains queued;
// also when the index cannot grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/handle.h"
#include "engine/message.h"
#include "engine/response_queue.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"

namespace {

LDAPMessage* message(int msgid) {
  auto* m = new LDAPMessage{};
  m->msgid = msgid;
  return m;
}

LDAPMessage** walk(LDAP* ld, int msgid) {
  for (LDAPMessage** link = &ld->responses; *link != nullptr; link = &(*link)->next) {
    if ((*link)->msgid == msgid) return link;
  }
  return nullptr;
}

// The IDs queued, newest first, as the list holds them.
struct Model {
  std::vector<int> ids;
  int next_id = 1;
};

// Random steps against the model: every lookup agrees with the walk, and
// the list is the model.
void run_steps(LDAP* ld, Model& m, int steps, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int>& model = m.ids;
  int& next_id = m.next_id;
  for (int step = 0; step < steps; ++step) {
    unsigned pick = rng() % 100;
    if (model.empty() || pick < 45) {
      almanac::push_chain(ld, message(next_id));
      model.insert(model.begin(), next_id++);
    } else if (pick < 80) {
      int id = model[rng() % model.size()];
      LDAPMessage** link = almanac::queued_chain_link(ld, id);
      ASSERT_NE(link, nullptr);
      delete almanac::unlink_chain(ld, link);
      model.erase(std::find(model.begin(), model.end(), id));
    } else {
      // A new head for the chain, as when its first message is taken.
      int id = model[rng() % model.size()];
      LDAPMessage** link = almanac::queued_chain_link(ld, id);
      ASSERT_NE(link, nullptr);
      LDAPMessage* old_head = *link;
      almanac::replace_chain_head(ld, link, message(id));
      delete old_head;
    }
    int probe = 1 + static_cast<int>(rng() % static_cast<unsigned>(next_id + 5));
    ASSERT_EQ(almanac::queued_chain_link(ld, probe), walk(ld, probe)) << "step " << step << " id " << probe;
  }
  size_t i = 0;
  for (LDAPMessage* h = ld->responses; h != nullptr; h = h->next, ++i) {
    ASSERT_LT(i, model.size());
    ASSERT_EQ(h->msgid, model[i]);
    ASSERT_EQ(almanac::queued_chain_link(ld, h->msgid), walk(ld, h->msgid));
  }
  ASSERT_EQ(i, model.size());
}

void empty_queue(LDAP* ld) {
  while (ld->responses != nullptr) delete almanac::unlink_chain(ld, &ld->responses);
  EXPECT_EQ(ld->unindexed_chains, 0);
  almanac::free_response_index(ld);
}

TEST(ResponseQueue, ChainsAreFoundThroughTheLinkAWalkFinds) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  Model model;
  run_steps(ld, model, 20000, 3);
  empty_queue(ld);
  ldap_unbind(ld);
}

TEST(ResponseQueue, ChainsTheIndexCannotTakeAreStillFound) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  Model model;
  run_steps(ld, model, 100, 5);
  // The index cannot grow from here on.
  almanac_test::AllocFault::fail_at(1, true);
  run_steps(ld, model, 3000, 9);
  EXPECT_GT(ld->unindexed_chains, 0);
  almanac_test::AllocFault::disable();
  empty_queue(ld);
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(ld);
  almanac_test::remove_hooks();
}

}  // namespace
