// The memory cache against a real slapd: two handles bound as the same DN
// share answers, proven by stopping the server (the cached search still
// returns the same entries, an uncached one fails with 81); and eight
// threads on four handles sharing one cache, searching, flushing,
// expiring and abandoning at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::SlapdOptions;
using almanac_test::SlapdTest;

// Everything a search returned: each entry's DN, then each attribute with
// its values, in the order received.
std::string contents(LDAP* ld, LDAPMessage* res) {
  std::string out;
  // Entries are walked in the order the message holds them, so two results compare equal only when
  // the server or the cache delivered the same entries in the same order.
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    // An unreadable DN still yields one "dn:" line, keeping one line per entry in the text.
    out += std::string("dn: ") + (dn != nullptr ? dn : "?") + "\n";
    ldap_memfree(dn);
    // walk is the attribute cursor ldap_first_attribute creates; it is freed once, after every
    // attribute of the entry has been read.
    BerElement* walk = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &walk); a != nullptr;
         a = ldap_next_attribute(ld, e, walk)) {
      struct berval** values = ldap_get_values_len(ld, e, a);
      for (int i = 0; values != nullptr && values[i] != nullptr; ++i) {
        // Each value is copied with its length, so binary values and embedded zero bytes take part
        // in the comparison.
        out += std::string(a) + ": " + std::string(values[i]->bv_val, values[i]->bv_len) + "\n";
      }
      ldap_value_free_len(values);
      ldap_memfree(a);
    }
    if (walk != nullptr) ber_free(walk, 0);
  }
  // The text works as a fingerprint of the whole answer: DNs, attribute names and values all
  // count.
  return out;
}

class MemcacheTest : public SlapdTest<MemcacheTest> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 40;
    return o;
  }

 protected:
  // Each call opens a new connection bound as the same admin DN, which is what lets handles made
  // by it share cached answers.
  LDAP* bound_handle() {
    LDAP* ld = ldap_init("127.0.0.1", server().port());
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(
        ldap_simple_bind_s(ld, server().admin_dn().c_str(), server().admin_password().c_str()),
        LDAP_SUCCESS);
    return ld;
  }
  // Synchronous search with a ten-second limit; *out is filled from whatever came back, even when
  // rc reports a failure.
  static int search(LDAP* ld, const std::string& base, const char* filter, std::string* out) {
    LDAPMessage* res = nullptr;
    struct timeval limit = {10, 0};
    int rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter, nullptr, 0, &limit, &res);
    if (out != nullptr) *out = contents(ld, res);
    ldap_msgfree(res);
    return rc;
  }
};

TEST_F(MemcacheTest, SecondHandleIsAnsweredWithTheServerStopped) {
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  LDAP* a = bound_handle();
  LDAP* b = bound_handle();
  ASSERT_EQ(ldap_memcache_set(a, cache), LDAP_SUCCESS);
  ASSERT_EQ(ldap_memcache_set(b, cache), LDAP_SUCCESS);
  const std::string people = almanac_test::people_dn(server().people());
  std::string first;
  // The first search goes to the live server and leaves its answer in the cache.
  ASSERT_EQ(search(a, people, "(uid=*)", &first), LDAP_SUCCESS);
  ASSERT_NE(first.find("dn: "), std::string::npos);

  // From here on, any answer b gets can only have come from the cache.
  server().stop();
  std::string second;
  EXPECT_EQ(search(b, people, "(uid=*)", &second), LDAP_SUCCESS);
  EXPECT_EQ(second, first);
  // Same base but another filter is a different query, has no cached answer, reaches the stopped
  // server and fails with 81.
  EXPECT_EQ(search(b, people, "(cn=*)", nullptr), LDAP_SERVER_DOWN);

  // Unbinding a handle detaches it; the stored answer stays for the other.
  ldap_unbind(a);
  LDAPMemoryCache* got = nullptr;
  EXPECT_EQ(ldap_memcache_get(b, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, cache);
  ldap_unbind(b);
  // The server must run again for c to bind; stopping it once more shows the answer stored before
  // both unbinds is still served.
  ASSERT_TRUE(server().start());
  LDAP* c = bound_handle();
  ASSERT_EQ(ldap_memcache_set(c, cache), LDAP_SUCCESS);
  server().stop();
  EXPECT_EQ(search(c, people, "(uid=*)", &second), LDAP_SUCCESS);
  EXPECT_EQ(second, first);
  ASSERT_TRUE(server().start());
  ldap_unbind(c);
  ldap_memcache_destroy(cache);
}

class MemcacheThreadsTest : public SlapdTest<MemcacheThreadsTest> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 24;
    return o;
  }
};

TEST_F(MemcacheThreadsTest, EightThreadsOnFourHandlesShareOneCache) {
  constexpr int kHandles = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 120;
  std::vector<LDAP*> handles;
  // The handles' own thread functions are read back and handed to the cache, so the cache locks
  // with the same mutex functions.
  ThreadFunctions builtin{};
  for (int i = 0; i < kHandles; ++i) {
    LDAP* ld = ldap_init("127.0.0.1", server().port());
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    handles.push_back(ld);
  }
  ASSERT_EQ(ldap_get_option(handles[0], LDAP_OPT_X_THREAD_FUNCTIONS, &builtin), LDAP_SUCCESS);
  ASSERT_NE(builtin.ltf_mutex_alloc, nullptr);
  LDAPMemoryCache* cache = nullptr;
  // A one-second life and room for a few dozen answers: expiry and eviction
  // run alongside the hits and misses.
  ASSERT_EQ(ldap_memcache_init(1, 120000, nullptr, &builtin, &cache), LDAP_SUCCESS);
  for (LDAP* ld : handles) ASSERT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);

  const auto& people = server().people();
  // wrong counts answers naming a different DN or more than one entry; failed counts searches that
  // could not be sent or did not end in a result.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::atomic<bool> finished{false};
  // Checks every 100 ms for up to 1200 rounds (two minutes), then aborts, since a deadlocked join
  // would otherwise hang the run.
  std::thread watchdog([&finished] {
    for (int i = 0; i < 1200 && !finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished.load()) {
      ADD_FAILURE() << "MemcacheThreadsTest did not finish within two minutes";
      std::abort();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t uses handle t % 4, so threads 0 and 4 share handle 0; seeding with t + 1 gives each
    // thread its own repeatable sequence.
    threads.emplace_back([&, t] {
      LDAP* ld = handles[t % kHandles];
      std::mt19937 random(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        // pick 0–79 searches, 80–87 sends and abandons, 88–93 flushes, 94–99 runs the expiry pass.
        int pick = static_cast<int>(random() % 100);
        long person = static_cast<long>(random() % 8);  // few people: many hits
        std::string dn = almanac_test::person_dn(people, person);
        if (pick < 80) {
          int msgid = -1;
          if (ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS) {
            ++failed;
            continue;
          }
          LDAPMessage* res = nullptr;
          struct timeval limit = {20, 0};
          if (ldap_result(ld, msgid, 1, &limit, &res) != LDAP_RES_SEARCH_RESULT) {
            ++failed;
          } else {
            LDAPMessage* e = ldap_first_entry(ld, res);
            char* got = e != nullptr ? ldap_get_dn(ld, e) : nullptr;
            // A base search on one DN must return exactly that entry; anything else means an
            // answer was mixed up between callers.
            if (got == nullptr || dn != got || ldap_count_entries(ld, res) != 1) ++wrong;
            ldap_memfree(got);
          }
          ldap_msgfree(res);
        } else if (pick < 88) {
          int msgid = ldap_search(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0);
          // Abandoning straight after sending races the reply against its being stored in the
          // cache.
          if (msgid > 0) (void)ldap_abandon(ld, msgid);
        } else if (pick < 94) {
          // Even picks (88, 90, 92) flush the whole cache, odd ones only the entry for this DN.
          ldap_memcache_flush(cache, pick % 2 == 0 ? nullptr : const_cast<char*>(dn.c_str()),
                              LDAP_SCOPE_BASE);
        } else {
          ldap_memcache_update(cache);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Set only after every worker joined, so the watchdog stops at its next check.
  finished = true;
  watchdog.join();
  EXPECT_EQ(wrong.load(), 0) << "a caller was handed someone else's answer";
  EXPECT_EQ(failed.load(), 0);
  // Handles are unbound before the cache they are attached to is destroyed.
  for (LDAP* ld : handles) ldap_unbind(ld);
  ldap_memcache_destroy(cache);
}

}  // namespace
