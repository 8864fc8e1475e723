// The platform layer: re-entrant mutexes, per-thread slots, thread
// identifiers and error-number texts.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "platform/error_number.h"
#include "platform/mutex.h"
#include "platform/thread_local.h"

namespace {

namespace p = almanac::platform;

// The owner may lock twice but must unlock twice before `other` can get in, and a thread that does
// not hold the mutex fails to unlock it.
TEST(PlatformMutex, OwnerMayLockAgainAndOthersWait) {
  p::Mutex* m = p::mutex_create();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(p::mutex_lock(m));
  ASSERT_TRUE(p::mutex_lock(m));
  long shared = 0;
  std::thread other([&] {
    p::mutex_lock(m);
    shared = 2;
    p::mutex_unlock(m);
  });
  // This write happens while the mutex is held, so `other` can write 2 only after both unlocks.
  shared = 1;
  // A thread that does not hold it cannot release it.
  std::thread([&] { EXPECT_FALSE(p::mutex_unlock(m)); }).join();
  EXPECT_TRUE(p::mutex_unlock(m));
  EXPECT_EQ(shared, 1) << "still held once by this thread";
  EXPECT_TRUE(p::mutex_unlock(m));
  other.join();
  EXPECT_EQ(shared, 2);
  p::mutex_destroy(m);
  // Destroying null does nothing, and locking null returns false.
  p::mutex_destroy(nullptr);
  EXPECT_FALSE(p::mutex_lock(nullptr));
}

// A fresh key reads null until set, and a value set in one thread stays invisible to another.
TEST(PlatformThreadLocal, EachThreadSeesItsOwnValue) {
  p::TlsKey key;
  ASSERT_TRUE(p::tls_allocate(&key, nullptr));
  int mine = 1;
  EXPECT_EQ(p::tls_get(key), nullptr);
  ASSERT_TRUE(p::tls_set(key, &mine));
  void* seen_elsewhere = &mine;
  std::thread([&] { seen_elsewhere = p::tls_get(key); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(p::tls_get(key), &mine);
}

// This counter starts at zero and only the destructor test changes it.
int g_destroyed = 0;
void count_destroy(void*) { ++g_destroyed; }

TEST(PlatformThreadLocal, DestructorRunsWhenAThreadEnds) {
  p::TlsKey key;
  ASSERT_TRUE(p::tls_allocate(&key, count_destroy));
  static int value;
  std::thread([&] { p::tls_set(key, &value); }).join();
  // The destructor runs only for the thread that set a value, so the count is one.
  std::thread([&] {}).join();  // never set: no call
  EXPECT_EQ(g_destroyed, 1);
}

TEST(PlatformThreadId, StablePerThreadAndDistinct) {
  uint64_t here = p::current_thread_id();
  EXPECT_EQ(p::current_thread_id(), here);
  std::set<uint64_t> ids{here};
  std::vector<std::thread> threads;
  std::vector<uint64_t> got(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = p::current_thread_id(); });
  for (auto& t : threads) t.join();
  for (uint64_t id : got) ids.insert(id);
  // Five distinct ids: this thread's and one from each of the four threads.
  EXPECT_EQ(ids.size(), 5u);
}

TEST(PlatformErrorNumber, SetGetAndText) {
  p::set_error_number(p::kErrorInvalidArgument);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(p::get_error_number(), EINVAL);
  char buf[8];
  ASSERT_TRUE(p::error_number_text(EINVAL, buf, sizeof buf));
  // EINVAL's text is cut to seven characters plus the terminator in the eight-byte buffer, and a
  // zero-size buffer is refused.
  EXPECT_EQ(std::string(buf).size(), 7u) << "cut to the buffer";
  EXPECT_FALSE(p::error_number_text(EINVAL, buf, 0));
}

}  // namespace
