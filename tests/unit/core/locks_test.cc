// The handle locks: the recursive scheme on a thread-identifier function,
// owner checks, tables without lock functions, and installing the tables.

#include "core/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "unit/core/core_fixture.h"

namespace {

using almanac_test::HandlePtr;
using almanac_test::make_handle;

// Counting lock functions around a token lock object, and a thread
// identifier the test controls.
struct Counters {
  // Incremented only by the counting hooks below. SetUp resets them for each test.
  int allocs = 0;
  int frees = 0;
  int locks = 0;
  int unlocks = 0;
};
Counters g_counts;
// Tests switch this between 100 and 200 to act as a second thread without starting one. Every
// alloc hands back the address of g_token.
std::atomic<long> g_thread_id{100};
int g_token;

void* count_alloc() {
  ++g_counts.allocs;
  return &g_token;
}
void count_free(void*) { ++g_counts.frees; }
int count_lock(void*) {
  ++g_counts.locks;
  return 0;
}
int count_unlock(void*) {
  ++g_counts.unlocks;
  return 0;
}
void* fake_thread_id() { return reinterpret_cast<void*>(g_thread_id.load()); }

// Only the four mutex functions are filled in. The error hooks stay null, which is why reading the
// table back gives a null ltf_set_lderrno.
ThreadFunctions counting_table() {
  ThreadFunctions t{};
  t.ltf_mutex_alloc = count_alloc;
  t.ltf_mutex_free = count_free;
  t.ltf_mutex_lock = count_lock;
  t.ltf_mutex_unlock = count_unlock;
  return t;
}

class LocksTest : public testing::Test {
 protected:
  // The counters are reset before the table goes in, so allocs counts exactly the locks this
  // install creates.
  void SetUp() override {
    g_counts = Counters{};
    g_thread_id = 100;
    ld_ = make_handle();
    ASSERT_NE(ld_, nullptr);
    ThreadFunctions t = counting_table();
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
  }
  void install_thread_id() {
    ExtraThreadFunctions x{};
    x.ltf_threadid_fn = fake_thread_id;
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS, &x), 0);
  }
  HandlePtr ld_;
};

TEST_F(LocksTest, InstallingATableRecreatesTheLocks) {
  // The built-in locks were destroyed with the built-in table (not ours),
  // and 14 new ones made with ours.
  EXPECT_EQ(g_counts.allocs, almanac::LOCK_COUNT);
  EXPECT_EQ(g_counts.frees, 0);
  ThreadFunctions again = counting_table();
  // Reinstalling frees the LOCK_COUNT locks made with this table through count_free, then
  // allocates a fresh set.
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &again), 0);
  EXPECT_EQ(g_counts.frees, almanac::LOCK_COUNT);
  EXPECT_EQ(g_counts.allocs, 2 * almanac::LOCK_COUNT);
  ThreadFunctions out{};
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &out), 0);
  EXPECT_EQ(out.ltf_mutex_lock, count_lock);
  EXPECT_EQ(out.ltf_set_lderrno, nullptr);
}

// Without a thread identifier nothing is counted on the handle, so each acquire and release
// reaches the mutex function. The counting lock never blocks, so the double acquire returns.
TEST_F(LocksTest, WithoutThreadIdEveryLockReachesTheMutex) {
  almanac::lock_acquire(ld_.get(), almanac::LOCK_OPTIONS);
  almanac::lock_acquire(ld_.get(), almanac::LOCK_OPTIONS);
  almanac::lock_release(ld_.get(), almanac::LOCK_OPTIONS);
  almanac::lock_release(ld_.get(), almanac::LOCK_OPTIONS);
  EXPECT_EQ(g_counts.locks, 2);
  EXPECT_EQ(g_counts.unlocks, 2);
}

// With an identifier the lock records owner 100 and depth, and only the outermost acquire and
// release reach the mutex.
TEST_F(LocksTest, RecursiveWithThreadId) {
  install_thread_id();
  const int i = almanac::LOCK_OPTIONS;
  almanac::lock_acquire(ld_.get(), i);
  almanac::lock_acquire(ld_.get(), i);
  EXPECT_EQ(ld_->lock_owner[i], 100);
  EXPECT_EQ(ld_->lock_depth[i], 2);
  almanac::lock_release(ld_.get(), i);
  EXPECT_EQ(ld_->lock_depth[i], 1);
  almanac::lock_release(ld_.get(), i);
  EXPECT_EQ(ld_->lock_owner[i], -1);
  EXPECT_EQ(ld_->lock_depth[i], 0);
  EXPECT_EQ(g_counts.locks, 1);
  EXPECT_EQ(g_counts.unlocks, 1);
}

TEST_F(LocksTest, UnlockByANonOwnerLeavesTheLockHeld) {
  install_thread_id();
  const int i = almanac::LOCK_CONNECTIONS;
  almanac::lock_acquire(ld_.get(), i);
  // A release from thread 200 is ignored: the lock keeps owner 100 and depth 1, and no unlock is
  // made.
  g_thread_id = 200;
  almanac::lock_release(ld_.get(), i);
  EXPECT_EQ(ld_->lock_owner[i], 100);
  EXPECT_EQ(ld_->lock_depth[i], 1);
  EXPECT_EQ(g_counts.unlocks, 0);
  g_thread_id = 100;
  almanac::lock_release(ld_.get(), i);
  EXPECT_EQ(ld_->lock_owner[i], -1);
}

TEST_F(LocksTest, GuardReleasesEarlyAndOnScopeExit) {
  {
    almanac::HandleLock guard(ld_.get(), almanac::LOCK_REQUESTS);
    EXPECT_EQ(g_counts.locks, 1);
    // After an early unlock, leaving the scope does not unlock a second time.
    guard.unlock();
    EXPECT_EQ(g_counts.unlocks, 1);
  }
  EXPECT_EQ(g_counts.unlocks, 1);
  { almanac::HandleLock guard(ld_.get(), almanac::LOCK_REQUESTS); }
  EXPECT_EQ(g_counts.unlocks, 2);
}

TEST_F(LocksTest, ExtraTableKeepsOnlyTheThreadIdAndResetsOwners) {
  // Taken before any identifier exists, yet installing the extra table still resets every owner
  // and depth below.
  almanac::lock_acquire(ld_.get(), almanac::LOCK_RESULT);  // no identifier yet
  ExtraThreadFunctions x;
  x.ltf_mutex_trylock = count_lock;
  x.ltf_sema_alloc = count_alloc;
  x.ltf_sema_free = count_free;
  x.ltf_sema_wait = count_lock;
  x.ltf_sema_post = count_unlock;
  x.ltf_threadid_fn = fake_thread_id;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS, &x), 0);
  ExtraThreadFunctions out;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS, &out), 0);
  // Of the extra table only the thread-identifier function is kept, and the try-lock and semaphore
  // entries read back null.
  EXPECT_EQ(out.ltf_mutex_trylock, nullptr);
  EXPECT_EQ(out.ltf_sema_alloc, nullptr);
  EXPECT_EQ(out.ltf_sema_free, nullptr);
  EXPECT_EQ(out.ltf_sema_wait, nullptr);
  EXPECT_EQ(out.ltf_sema_post, nullptr);
  EXPECT_EQ(out.ltf_threadid_fn, fake_thread_id);
  for (int i = 0; i < almanac::LOCK_COUNT; ++i) {
    EXPECT_EQ(ld_->lock_owner[i], -1);
    EXPECT_EQ(ld_->lock_depth[i], 0);
  }
}

TEST_F(LocksTest, TableWithoutLockFunctionMakesLockingANoOp) {
  ThreadFunctions t = counting_table();
  t.ltf_mutex_lock = nullptr;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
  // The counters are cleared after the install, so the final sum covers only the acquire and
  // release.
  g_counts = Counters{};
  almanac::lock_acquire(ld_.get(), almanac::LOCK_MSGID);
  almanac::lock_release(ld_.get(), almanac::LOCK_MSGID);
  EXPECT_EQ(g_counts.locks + g_counts.unlocks, 0);
}

TEST(LocksBuiltin, ExcludeOtherThreadsAndNestForTheOwner) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        almanac::HandleLock outer(ld.get(), almanac::LOCK_MSGID);
        // Four threads times 2000 rounds must total 8000, and re-taking the same lock while
        // holding it must not deadlock.
        almanac::HandleLock inner(ld.get(), almanac::LOCK_MSGID);  // platform mutexes nest
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
