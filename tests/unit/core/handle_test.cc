// ldap_init, the defaults it copies, ldap_version, the allocation hooks
// and the one-time initialisation.

#include "session/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/locks.h"
#include "core/memory.h"
#include "unit/core/core_fixture.h"

namespace {

using almanac_test::AllocFault;
using almanac_test::HandlePtr;
using almanac_test::make_handle;

// A null host and port 0 leave default_host null and take LDAP_PORT. Each of the LOCK_COUNT locks
// exists, with no owner (-1) and depth 0.
TEST(HandleInit, NullHostAndPortZeroGiveTheDefaults) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->default_host, nullptr);
  EXPECT_EQ(ld->default_port, LDAP_PORT);
  EXPECT_EQ(ld->protocol_version, 3);
  EXPECT_EQ(ld->ber_options, 4);
  EXPECT_EQ(ld->hop_limit, 5);
  EXPECT_EQ(ld->option_flags, almanac::OPTION_REFERRALS);
  EXPECT_EQ(ld->connect_timeout, -1);
  EXPECT_EQ(ld->last_msgid, 0);
  EXPECT_NE(ld->sockbuf, nullptr);
  ASSERT_NE(ld->locks, nullptr);
  for (int i = 0; i < almanac::LOCK_COUNT; ++i) {
    EXPECT_NE(ld->locks[i], nullptr) << "lock " << i;
    EXPECT_EQ(ld->lock_owner[i], -1);
    EXPECT_EQ(ld->lock_depth[i], 0);
  }
  // Every handle starts with the built-in thread functions.
  EXPECT_NE(ld->thread_fns.ltf_mutex_lock, nullptr);
  EXPECT_NE(ld->thread_fns.ltf_set_lderrno, nullptr);
}

// A list with its own ports is stored verbatim, as a separate copy, and the port argument is kept
// alongside it.
TEST(HandleInit, HostIsCopiedNotParsed) {
  char host[] = "127.0.0.1:1389 [::1]:2389";
  HandlePtr ld = make_handle(host, 1636);
  ASSERT_NE(ld, nullptr);
  ASSERT_NE(ld->default_host, nullptr);
  EXPECT_NE(ld->default_host, host);
  EXPECT_STREQ(ld->default_host, "127.0.0.1:1389 [::1]:2389");
  EXPECT_EQ(ld->default_port, 1636);
}

// 65535 is accepted, while 65536 and negative ports return null with errno EINVAL. errno is zeroed
// first so that the value comes from this call.
TEST(HandleInit, PortRange) {
  HandlePtr top = make_handle("127.0.0.1", 65535);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->default_port, 65535);
  for (int bad : {65536, -1, -389}) {
    errno = 0;
    EXPECT_EQ(ldap_init("127.0.0.1", bad), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
}

// A null handle writes the defaults, which handles copy only when they are created. Setting 3
// again restores the value later tests expect.
TEST(HandleInit, DefaultsSetBeforeCreationApplyOnlyToLaterHandles) {
  HandlePtr before = make_handle();
  int two = 2;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &two), 0);
  HandlePtr after = make_handle();
  int three = 3;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &three), 0);
  EXPECT_EQ(before->protocol_version, 3);
  EXPECT_EQ(after->protocol_version, 2);
}

// Values the defaults hold by pointer must be copied into each handle: a
// byte copy would let freeing one handle free the defaults' (and every
// other handle's) value.
TEST(HandleInit, EachHandleOwnsItsCopyOfPointerDefaults) {
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, "127.0.0.1:4389"), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_PREFERRED_LANGUAGE, "en-GB"), 0);
  char oid[] = "1.2.3.4";
  LDAPControl ctrl = {oid, {0, nullptr}, 1};
  LDAPControl* list[] = {&ctrl, nullptr};
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SERVER_CONTROLS, list), 0);

  // handle_defaults gives the record that null-handle options write, so its pointers can be
  // compared with the handles' own.
  LDAP* defaults = almanac::handle_defaults();
  {
    HandlePtr a = make_handle();
    HandlePtr b = make_handle();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->default_host, "127.0.0.1:4389");
    EXPECT_NE(a->default_host, defaults->default_host);
    EXPECT_NE(a->default_host, b->default_host);
    EXPECT_NE(a->preferred_language, defaults->preferred_language);
    ASSERT_NE(a->server_controls, nullptr);
    EXPECT_NE(a->server_controls, defaults->server_controls);
    EXPECT_STREQ(a->server_controls[0]->ldctl_oid, "1.2.3.4");
  }
  // Both handles are gone; the defaults' values are intact.
  char* host = nullptr;
  // With both handles freed, the defaults still read back intact.
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_HOST_NAME, &host), 0);
  EXPECT_STREQ(host, "127.0.0.1:4389");
  ldap_memfree(host);
  EXPECT_STREQ(defaults->server_controls[0]->ldctl_oid, "1.2.3.4");

  // Resetting the pointer defaults to null keeps them out of later tests.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, nullptr), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_PREFERRED_LANGUAGE, nullptr), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SERVER_CONTROLS, nullptr), 0);
}

int refuse_new_handle(LDAP*, void* arg) {
  ++*static_cast<int*>(arg);
  // Returning 1 makes ldap_init give up and return null, as the test below checks, after counting
  // the call through arg.
  return 1;
}

TEST(HandleInit, NewHandleCallbackCanRefuse) {
  int calls = 0;
  struct ldap_x_ext_io_fns io;
  std::memset(&io, 0, sizeof io);
  io.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  io.lextiof_newhandle = refuse_new_handle;
  io.lextiof_session_arg = &calls;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_EXTIO_FUNCTIONS, &io), 0);
  EXPECT_EQ(ldap_init("127.0.0.1", 0), nullptr);
  EXPECT_EQ(calls, 1);
  // Back to the all-zero table of the defaults (a size other than the
  // short one copies the whole record).
  std::memset(&io, 0, sizeof io);
  // Zeroing the table and installing it brings the defaults back to a zero size, and ldap_init
  // works again.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_EXTIO_FUNCTIONS, &io), 0);
  EXPECT_EQ(almanac::handle_defaults()->ext_io.size, 0);
  HandlePtr ld = make_handle();
  EXPECT_NE(ld, nullptr);
}

TEST(HandleVersion, FillsTheRecordAndReturns300) {
  EXPECT_EQ(ldap_version(nullptr), 300);
  LDAPVersion v;
  // Filling with 0x5a means the zero fields below can only have been written by ldap_version.
  std::memset(&v, 0x5a, sizeof v);
  EXPECT_EQ(ldap_version(&v), 300);
  EXPECT_EQ(v.sdk_version, 300);
  EXPECT_EQ(v.protocol_version, 300);
  EXPECT_EQ(v.SSL_version, 300);
  EXPECT_EQ(v.security_level, 0);
  for (int r : v.reserved) EXPECT_EQ(r, 0);
}

TEST(HandleMemory, HooksCarryEveryAllocationAndMemfree) {
  almanac_test::use_counting_hooks();
  AllocFault::disable();
  long live = AllocFault::live_blocks();
  char* copy = almanac::duplicate_string("abc");
  // One duplicate is one live block. ldap_memfree releases it, and a null free changes nothing.
  EXPECT_EQ(AllocFault::live_blocks(), live + 1);
  ldap_memfree(copy);
  ldap_memfree(nullptr);
  EXPECT_EQ(AllocFault::live_blocks(), live);
  EXPECT_EQ(almanac::duplicate_string(nullptr), nullptr);

  void* p = ldap_x_calloc(4, 8);
  p = ldap_x_realloc(p, 64);
  // calloc followed by realloc still leaves a single block.
  EXPECT_EQ(AllocFault::live_blocks(), live + 1);
  ldap_x_free(p);
  {
    HandlePtr ld = make_handle("127.0.0.1", 0);
    EXPECT_GT(AllocFault::live_blocks(), live);
  }
  // A handle holds blocks while it lives, and freeing it returns the count to the baseline.
  EXPECT_EQ(AllocFault::live_blocks(), live);

  struct ldap_memalloc_fns got;
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &got), 0);
  EXPECT_EQ(got.ldapmem_malloc, AllocFault::hooks().malloc_fn);
  EXPECT_EQ(got.ldapmem_free, AllocFault::hooks().free_fn);
}

TEST(HandleMemory, InitSurvivesEveryAllocationFailure) {
  almanac_test::use_counting_hooks();
  long points = almanac_test::alloc_sweep([](long) {
    errno = 0;
    LDAP* ld = ldap_init("127.0.0.1:1389", 0);
    if (ld != nullptr) {
      EXPECT_STREQ(ld->default_host, "127.0.0.1:1389");
      almanac::free_handle(ld);
    } else {
      // A zero errno tells an allocation failure apart from the EINVAL of a refused port.
      EXPECT_EQ(errno, 0) << "an allocation failure sets no error number";
    }
  });
  // The sweep's return must be at least 3.
  EXPECT_GE(points, 3);
}

TEST(HandleMemory, InitWithPointerDefaultsSurvivesEveryAllocationFailure) {
  almanac_test::use_counting_hooks();
  char oid[] = "1.2.3";
  LDAPControl ctrl = {oid, {0, nullptr}, 0};
  LDAPControl* list[] = {&ctrl, nullptr};
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, "127.0.0.1"), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_PREFERRED_LANGUAGE, "fr"), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_CLIENT_CONTROLS, list), 0);
  almanac_test::alloc_sweep([](long) {
    LDAP* ld = ldap_init(nullptr, 0);
    if (ld != nullptr) {
      EXPECT_STREQ(ld->default_host, "127.0.0.1");
      EXPECT_STREQ(ld->preferred_language, "fr");
      ASSERT_NE(ld->client_controls, nullptr);
      almanac::free_handle(ld);
    }
    // Clears any error the pass left on the defaults record, so the next pass starts clean.
    almanac_test::clear_error(almanac::handle_defaults());
  });
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, nullptr), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_PREFERRED_LANGUAGE, nullptr), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_CLIENT_CONTROLS, nullptr), 0);
}

// Runs in a fresh process, so that these threads make the very first calls
// into the library.
TEST(HandleInitDeathTest, ConcurrentFirstCallsInitialiseOnce) {
  // The threadsafe style runs the statement in a fresh process, where an initialisation count
  // other than 0 means the start was not fresh (exit 2). The threads spin on go so that they enter
  // ldap_init together. Exit 0 requires every handle to carry the mutex functions and exactly one
  // initialisation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (almanac::initialisation_count() != 0) std::_Exit(2);
        std::atomic<bool> go{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&] {
            while (!go.load()) {
            }
            LDAP* ld = ldap_init(nullptr, 0);
            if (ld == nullptr || ld->thread_fns.ltf_mutex_alloc == nullptr) failures.fetch_add(1);
            almanac::free_handle(ld);
          });
        }
        go.store(true);
        for (auto& th : threads) th.join();
        std::_Exit(failures.load() == 0 && almanac::initialisation_count() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
