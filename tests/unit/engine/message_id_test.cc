// Message IDs: threads taking IDs from one handle at once never get the
// same one, and together they get every ID from 1 up without a gap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/request.h"
#include "ldap.h"

namespace {

TEST(MessageIds, ThreadsSharingAHandleNeverGetTheSameId) {
  // The threads start together and take IDs as fast as they can for a good
  // part of a second, so that they really run side by side on every core.
  // Two threads given the same ID means the counter moved less often than
  // IDs were taken: the next ID after the run tells, with no shared state
  // in the threads to slow them down. Each thread also checks that its own
  // IDs only go up.
  constexpr int kThreads = 4;
  constexpr auto kRunFor = std::chrono::milliseconds(600);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  std::atomic<int> ready{0};
  std::atomic<std::int64_t> taken{0}, backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      auto until = std::chrono::steady_clock::now() + kRunFor;
      std::int64_t n = 0;
      int last = 0;
      for (;;) {
        int id = almanac::next_message_id(ld);
        if (id <= last) backwards.fetch_add(1);
        last = id;
        if ((++n & 4095) == 0 && std::chrono::steady_clock::now() > until) break;
      }
      taken.fetch_add(n);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(backwards.load(), 0) << "a thread was handed an ID no higher than its previous one";
  int next = almanac::next_message_id(ld);
  EXPECT_EQ(next, taken.load() + 1) << (taken.load() + 1 - next) << " IDs were handed out twice";
  ldap_unbind(ld);
}

}  // namespace
