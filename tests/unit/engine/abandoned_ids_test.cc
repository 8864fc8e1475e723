// The list of abandoned message IDs that late responses are checked
// against: whatever the order of abandoning (and abandoning one ID twice),
// a check says what a scan of everything abandoned and not yet forgotten
// says, and the list stays a -1-terminated array.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/handle.h"
#include "engine/abandon.h"
#include "ldap.h"

namespace {

TEST(AbandonedIds, ChecksAgreeWithEverythingAbandonedAndNotForgotten) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  std::mt19937 rng(11);
  std::multiset<int> listed;
  auto check = [&](int step) {
    for (int probe = 0; probe < 3000; probe += 7) {
      ASSERT_EQ(almanac::is_abandoned(ld, probe), listed.count(probe) > 0) << "step " << step << " id " << probe;
    }
    int i = 0;
    for (int id : listed) ASSERT_EQ(ld->abandoned_ids[i++], id);
    ASSERT_EQ(ld->abandoned_ids[i], -1);
  };
  for (int step = 0; step < 3000; ++step) {
    // Mostly rising IDs, as requests are abandoned over time, with some
    // older ones and repeats among them.
    int id = rng() % 4 == 0 ? static_cast<int>(rng() % (step + 1)) : step;
    ASSERT_EQ(ldap_abandon_ext(ld, id, nullptr, nullptr), LDAP_SUCCESS);
    listed.insert(id);
    if (rng() % 3 == 0) {
      int gone = static_cast<int>(rng() % (step + 1));
      almanac::forget_abandoned(ld, gone);
      auto it = listed.find(gone);
      if (it != listed.end()) listed.erase(it);
    }
    if (step % 500 == 0) check(step);
  }
  check(3000);
  ldap_unbind(ld);
}

}  // namespace
