// The index of outstanding requests by message ID: every lookup gives what
// a walk of the request list gives, through any mix of adding and removing,
// and when the index cannot grow (the requests it lacks are then found by
// the walk).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "core/handle.h"
#include "engine/request.h"
#include "engine/request_index.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"

namespace {

using almanac::OutstandingRequest;

// A handle with a request list the test links itself, as the engine does:
// oldest first, appended at the tail.
class RequestList {
 public:
  RequestList() : ld_(ldap_init("127.0.0.1", 389)) {}
  ~RequestList() {
    while (ld_->requests != nullptr) remove(ld_->requests);
    almanac::free_request_index(ld_);
    ldap_unbind(ld_);
  }
  LDAP* ld() { return ld_; }

  OutstandingRequest* add(int msgid) {
    auto* r = new OutstandingRequest{};
    r->msgid = msgid;
    r->prev = ld_->requests_tail;
    if (ld_->requests_tail != nullptr) {
      ld_->requests_tail->next = r;
    } else {
      ld_->requests = r;
    }
    ld_->requests_tail = r;
    almanac::index_request(ld_, r);
    return r;
  }
  void remove(OutstandingRequest* r) {
    almanac::unindex_request(ld_, r);
    (r->prev != nullptr ? r->prev->next : ld_->requests) = r->next;
    (r->next != nullptr ? r->next->prev : ld_->requests_tail) = r->prev;
    delete r;
  }
  OutstandingRequest* walk(int msgid) {
    for (OutstandingRequest* r = ld_->requests; r != nullptr; r = r->next) {
      if (r->msgid == msgid) return r;
    }
    return nullptr;
  }

 private:
  LDAP* ld_;
};

// Random adds and removals, with lookups of present and absent IDs
// checked against the walk after every step, in three shapes: IDs in
// sequence removed oldest first, newest first, and at random.
TEST(RequestIndex, LookupsAgreeWithTheWalkThroughAddsAndRemovals) {
  enum class Order { kOldestFirst, kNewestFirst, kRandom };
  for (Order order : {Order::kOldestFirst, Order::kNewestFirst, Order::kRandom}) {
    RequestList list;
    std::mt19937 rng(7);
    std::vector<OutstandingRequest*> live;
    int next_id = 1;
    for (int step = 0; step < 20000; ++step) {
      bool add = live.empty() || (rng() % 100) < (step < 10000 ? 70u : 30u);
      if (add) {
        live.push_back(list.add(next_id++));
      } else {
        size_t i = order == Order::kOldestFirst ? 0 : order == Order::kNewestFirst ? live.size() - 1 : rng() % live.size();
        list.remove(live[i]);
        live.erase(live.begin() + static_cast<long>(i));
      }
      int probe = 1 + static_cast<int>(rng() % static_cast<unsigned>(next_id + 10));
      ASSERT_EQ(almanac::find_indexed_request(list.ld(), probe), list.walk(probe)) << "step " << step;
    }
    for (OutstandingRequest* r : live) ASSERT_EQ(almanac::find_indexed_request(list.ld(), r->msgid), r);
    EXPECT_EQ(list.ld()->unindexed_requests, 0);
  }
}

// The index stops growing when memory runs out: requests added after that
// are still found (by the walk), and removing them keeps the count of the
// unindexed right.
TEST(RequestIndex, RequestsTheIndexCannotTakeAreStillFound) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  {
    RequestList list;
    std::vector<OutstandingRequest*> live;
    for (int id = 1; id <= 32; ++id) live.push_back(list.add(id));
    // Every allocation from here on fails: the index cannot double.
    almanac_test::AllocFault::fail_at(1, true);
    for (int id = 33; id <= 200; ++id) live.push_back(list.add(id));
    almanac_test::AllocFault::disable();
    EXPECT_GT(list.ld()->unindexed_requests, 0);
    for (OutstandingRequest* r : live) ASSERT_EQ(almanac::find_indexed_request(list.ld(), r->msgid), r);
    EXPECT_EQ(almanac::find_indexed_request(list.ld(), 201), nullptr);
    for (size_t i = 0; i < live.size(); i += 2) list.remove(live[i]);
    for (size_t i = 1; i < live.size(); i += 2) {
      ASSERT_EQ(almanac::find_indexed_request(list.ld(), live[i]->msgid), live[i]);
      ASSERT_EQ(almanac::find_indexed_request(list.ld(), live[i]->msgid - 1), nullptr);  // removed
    }
    for (size_t i = 1; i < live.size(); i += 2) list.remove(live[i]);
    EXPECT_EQ(list.ld()->unindexed_requests, 0);
  }
  almanac_test::remove_hooks();
}

}  // namespace
