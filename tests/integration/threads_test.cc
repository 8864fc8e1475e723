// Threads against a real slapd: eight threads sharing one handle with the
// built-in lock functions (asynchronous searches, each thread collecting
// its own message IDs, abandons, option reads), and eight threads each with
// a handle of their own. Every result must reach the thread that asked for
// it, and the run must finish: a watchdog ends the process if it does not.
// The ThreadSanitizer build runs these to find data races.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPeople = 300;

class ThreadsTest : public almanac_test::SlapdTest<ThreadsTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = kPeople;
    return o;
  }

 protected:
  std::string people_base() { return "ou=people," + server().base_dn(); }
};

// Ends the process when a run does not finish in time: a deadlock must fail
// the test, not hang the suite.
class Watchdog {
 public:
  explicit Watchdog(int seconds) : thread_([this, seconds] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: the threads did not finish in %d s (deadlock?)\n", seconds);
        std::abort();
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Eight threads on one handle. Each searches for people of its own (so the
// answer shows whose it is), collects only its own message IDs, abandons a
// whole-subtree search halfway, and reads options meanwhile.
TEST_F(ThreadsTest, EightThreadsShareOneHandle) {
  LDAP* ld = ldap_init(server().host().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_SUCCESS);
  ASSERT_EQ(ldap_simple_bind_s(ld, server().admin_dn().c_str(), server().admin_password().c_str()),
            LDAP_SUCCESS);

  constexpr int kRounds = 15;
  std::atomic<int> wrong{0}, failed{0}, delivered{0};
  {
    Watchdog dog(180);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          int who = (t * kRounds + round) % kPeople;
          std::string filter = "(uid=" + almanac_test::person_uid(who) + ")";
          int msgid = -1;
          if (ldap_search_ext(ld, people_base().c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                              nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS) {
            ++failed;
            continue;
          }
          // A whole search to abandon, now and then.
          int doomed = -1;
          if (round % 3 == 0) {
            ldap_search_ext(ld, people_base().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                            nullptr, 0, nullptr, nullptr, nullptr, 0, &doomed);
          }
          int v = 0;
          if (ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v) != LDAP_SUCCESS || v != 3) ++wrong;
          int deref = -1;
          ldap_get_option(ld, LDAP_OPT_DEREF, &deref);
          if (doomed > 0 && ldap_abandon_ext(ld, doomed, nullptr, nullptr) != LDAP_SUCCESS) ++failed;

          timeval tv{60, 0};
          LDAPMessage* res = nullptr;
          int rc = ldap_result(ld, msgid, 1 /* all */, &tv, &res);
          if (rc != LDAP_RES_SEARCH_RESULT) {
            ++failed;
            ldap_msgfree(res);
            continue;
          }
          if (ldap_count_entries(ld, res) != 1) ++wrong;
          for (LDAPMessage* m = res; m != nullptr; m = ldap_next_message(ld, m)) {
            if (ldap_msgid(m) != msgid) ++wrong;
          }
          LDAPMessage* e = ldap_first_entry(ld, res);
          char* dn = e != nullptr ? ldap_get_dn(ld, e) : nullptr;
          if (dn == nullptr || almanac_test::person_dn(server().people(), who) != dn) ++wrong;
          ldap_memfree(dn);
          ldap_msgfree(res);
          ++delivered;
          // The abandoned search is gone: nothing of it is handed out.
          if (doomed > 0) {
            timeval quick{0, 1000};
            res = nullptr;
            if (ldap_result(ld, doomed, 1 /* all */, &quick, &res) > 0) ++wrong;
            ldap_msgfree(res);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(delivered.load(), kThreads * kRounds);
  // The handle is still sound afterwards.
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_s(ld, server().base_dn().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                          nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

// Eight threads, each with its own handle from init to unbind, binding as
// a person of its own and reading that person back; the error state of one
// thread never shows another's.
TEST_F(ThreadsTest, EachThreadOwnsAHandle) {
  std::atomic<int> wrong{0};
  {
    Watchdog dog(180);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          int who = t * 5 + round;
          LDAP* ld = ldap_init(server().host().c_str(), 0);
          if (ld == nullptr) {
            ++wrong;
            continue;
          }
          int version = LDAP_VERSION3;
          ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
          std::string dn = almanac_test::person_dn(server().people(), who);
          // Odd threads first fail a bind, so their error state differs
          // from their neighbours'.
          if (t % 2 == 1) {
            if (ldap_simple_bind_s(ld, dn.c_str(), "wrong") != LDAP_INVALID_CREDENTIALS) ++wrong;
            if (ldap_get_lderrno(ld, nullptr, nullptr) != LDAP_INVALID_CREDENTIALS) ++wrong;
          }
          if (ldap_simple_bind_s(ld, dn.c_str(),
                                 almanac_test::person_password(who).c_str()) != LDAP_SUCCESS) {
            ++wrong;
          }
          LDAPMessage* res = nullptr;
          if (ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                            &res) != LDAP_SUCCESS ||
              ldap_count_entries(ld, res) != 1) {
            ++wrong;
          }
          LDAPMessage* e = ldap_first_entry(ld, res);
          char* got = e != nullptr ? ldap_get_dn(ld, e) : nullptr;
          if (got == nullptr || dn != got) ++wrong;
          ldap_memfree(got);
          ldap_msgfree(res);
          if (ldap_get_lderrno(ld, nullptr, nullptr) != LDAP_SUCCESS) ++wrong;
          ldap_unbind(ld);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
