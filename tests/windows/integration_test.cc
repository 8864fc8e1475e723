// The library on Windows against real servers: runs under Wine, with the
// servers started on the Linux side by windows_servers, which passes their
// ports in the environment (see servers.cc). Simple binds, a 10,000-entry
// search read to the end, referrals chased to a second server, time-outs,
// a closed port, IPv6 loopback, a secure connection to a clear port, and
// eight threads sharing one handle.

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

namespace {

// Server A holds this many people under ou=people; the search test expects exactly this count and
// people() uses it to derive each person's DN.
constexpr long kPeopleA = 10000;
constexpr long kPeopleB = 50;

// An unset variable comes back as "", so SetUp's empty() check and the IPv6 comparison with "1"
// both treat it as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class WindowsIntegration : public ::testing::Test {
 protected:
  // Each test stops here when the launcher's port variable is missing, instead of connecting to
  // port 0.
  void SetUp() override {
    ASSERT_FALSE(env("ALMANAC_WIN_A_PORT").empty())
        << "run through windows_servers, which starts the servers";
  }
  // atoi gives 0 for an unset or non-numeric value.
  static int port(const char* name) { return std::atoi(env(name).c_str()); }
  static std::string host_a() { return "127.0.0.1:" + env("ALMANAC_WIN_A_PORT"); }
  static std::string base() { return env("ALMANAC_WIN_BASE"); }
  static std::string people_base() { return "ou=people," + base(); }
  // Describes the generated people set with the environment's suffix, so person_dn(people(), i)
  // yields the DN that person i should have on server A.
  static almanac_test::PeopleSet people() {
    almanac_test::PeopleSet p;
    p.suffix = base();
    p.count = kPeopleA;
    return p;
  }

  // A version-3 handle on host, bound as the administrator.
  static LDAP* admin_handle(const std::string& host) {
    // The host string already carries ":port", so 0 is passed as the port argument.
    LDAP* ld = ldap_init(host.c_str(), 0);
    if (ld == nullptr) return nullptr;
    int version = LDAP_VERSION3;
    // Set before the bind so that the bind goes out as version 3.
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int rc = ldap_simple_bind_s(ld, env("ALMANAC_WIN_ADMIN_DN").c_str(),
                                env("ALMANAC_WIN_ADMIN_PASSWORD").c_str());
    // ADD_FAILURE records the reason without ending the test; the handle is freed and nullptr
    // returned, so the caller's ASSERT_NE stops there.
    if (rc != LDAP_SUCCESS) {
      ADD_FAILURE() << "bind to " << host << ": " << ldap_err2string(rc);
      ldap_unbind(ld);
      return nullptr;
    }
    return ld;
  }
};

TEST_F(WindowsIntegration, SimpleBindAcceptsTheRightPasswordOnly) {
  LDAP* ld = admin_handle(host_a());
  ASSERT_NE(ld, nullptr);
  ldap_unbind(ld);

  ld = ldap_init(host_a().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld, env("ALMANAC_WIN_ADMIN_DN").c_str(), "wrong"),
            LDAP_INVALID_CREDENTIALS);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, TenThousandEntriesAreReadToTheEnd) {
  LDAP* ld = admin_handle(host_a());
  ASSERT_NE(ld, nullptr);
  const char* attrs[] = {"uid", "cn", nullptr};
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld, people_base().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                            const_cast<char**>(attrs), 0, nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_SUCCESS);
  // One message at a time, as an application showing progress would.
  long entries = 0;
  bool uids_match = true;
  int final_code = -1;
  for (;;) {
    timeval tv{60, 0};
    LDAPMessage* m = nullptr;
    // With all set to 0, each call hands back one message; 0 (time-out) or -1 (error) fails the
    // assertion and reports how far the read got.
    int type = ldap_result(ld, msgid, 0, &tv, &m);
    ASSERT_GT(type, 0) << "no answer after " << entries << " entries";
    if (type == LDAP_RES_SEARCH_ENTRY) {
      char** uid = ldap_get_values(ld, m, "uid");
      char* dn = ldap_get_dn(ld, m);
      // rfind at position 0 is a prefix test: for a uid value u the DN must start with "uid=u,".
      if (uid == nullptr || dn == nullptr ||
          std::string(dn).rfind(std::string("uid=") + uid[0] + ",", 0) != 0) {
        uids_match = false;
      }
      ldap_value_free(uid);
      ldap_memfree(dn);
      ++entries;
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      // The last argument 1 makes ldap_parse_result free m, which is why the break skips
      // ldap_msgfree below.
      ASSERT_EQ(ldap_parse_result(ld, m, &final_code, nullptr, nullptr, nullptr, nullptr, 1),
                LDAP_SUCCESS);
      break;
    }
    // Frees each entry and any other message type, such as a search reference, that the loop does
    // not count.
    ldap_msgfree(m);
  }
  EXPECT_EQ(final_code, LDAP_SUCCESS);
  EXPECT_EQ(entries, kPeopleA);
  EXPECT_TRUE(uids_match);

  // The same in one synchronous call.
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, people_base().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                          const_cast<char**>(attrs), 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), kPeopleA);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, ReferralsAreChasedToTheSecondServer) {
  LDAP* ld = admin_handle(host_a());
  ASSERT_NE(ld, nullptr);
  LDAPMessage* res = nullptr;
  std::string remote = "ou=remote," + base();
  ASSERT_EQ(ldap_search_s(ld, remote.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr,
                          0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), kPeopleB);
  ldap_msgfree(res);

  // Without chasing, the referral itself comes back.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  res = nullptr;
  EXPECT_EQ(ldap_search_s(ld, remote.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr,
                          0, &res),
            LDAP_REFERRAL);
  // The referral answer carries no entries, so the count is 0.
  EXPECT_EQ(ldap_count_entries(ld, res), 0);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, ASilentServerTimesOut) {
  LDAP* ld = ldap_init("127.0.0.1", port("ALMANAC_WIN_SILENT_PORT"));
  ASSERT_NE(ld, nullptr);
  int msgid = ldap_simple_bind(ld, nullptr, nullptr);
  ASSERT_GT(msgid, 0);
  timeval tv{0, 300000};
  LDAPMessage* res = nullptr;
  auto start = std::chrono::steady_clock::now();
  // The server accepts the connection but the bind gets no answer; ldap_result must give 0 once
  // the 300 ms run out.
  EXPECT_EQ(ldap_result(ld, msgid, 1, &tv, &res), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound of 250 ms leaves slack for timer granularity; the upper bound of 5 s catches a
  // wait that ignores the time-out.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(res, nullptr);

  timeval st{1, 0};
  // The synchronous search with a 1 s limit fails the same way, with LDAP_TIMEOUT; res may still
  // be null when it is freed.
  EXPECT_EQ(
      ldap_search_st(ld, base().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &st, &res),
      LDAP_TIMEOUT);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, AClosedPortGivesAConnectError) {
  LDAP* ld = ldap_init("127.0.0.1", port("ALMANAC_WIN_CLOSED_PORT"));
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  // The error is also recorded on the handle, not only returned.
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);

  // A dead first host in a list is skipped; the next one answers.
  std::string hosts = "127.0.0.1:" + env("ALMANAC_WIN_CLOSED_PORT") + " " + host_a();
  LDAP* listed = admin_handle(hosts);
  EXPECT_NE(listed, nullptr);
  if (listed != nullptr) ldap_unbind(listed);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, IPv6LoopbackWhenTheServerListensThere) {
  // The launcher sets this to "1" only when server A also listens on ::1.
  if (env("ALMANAC_WIN_A_IPV6") != "1") GTEST_SKIP() << "no IPv6 loopback on this machine";
  LDAP* ld = admin_handle("[::1]:" + env("ALMANAC_WIN_A_PORT"));
  ASSERT_NE(ld, nullptr);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_s(ld, base().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(WindowsIntegration, SecureRequestsFailToConnect) {
  LDAP* ld = ldap_init(host_a().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  // Asking for a secure connection on server A's clear port makes the handshake fail, so the bind
  // reports a connect error.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL, LDAP_OPT_ON), LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  ldap_unbind(ld);
}

// Ends the process when the threads do not finish in time: a deadlock must
// fail the run, not hang it.
class Watchdog {
 public:
  // The thread waits on cv_ for up to seconds; the done_ predicate, read under mu_, covers
  // spurious wake-ups and a notify that comes before the wait starts. On time-out, abort ends the
  // whole process.
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the threads did not finish in %d s\n", seconds);
            std::abort();
          }
        }) {}
  // done_ is set under the lock before notifying, then the thread is joined, so the destructor
  // returns only after the watchdog thread has ended.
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
  // Declared last so that mu_, cv_ and done_ exist before the lambda starts using them.
  std::thread thread_;
};

// Eight threads on one handle with the built-in Windows mutexes: each
// searches for people of its own, collects only its own message IDs and
// abandons a whole search now and then; every answer reaches its caller.
TEST_F(WindowsIntegration, EightThreadsShareOneHandle) {
  // 8 threads times 15 rounds gives 120 searches, the count delivered is checked against.
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  constexpr long kChosen = 300;
  LDAP* ld = admin_handle(host_a());
  ASSERT_NE(ld, nullptr);
  std::atomic<int> wrong{0}, failed{0}, delivered{0};
  const std::string one_person_base = people_base();
  {
    Watchdog dog(180);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // t*15+round runs from 0 to 119, always below 300, so every search looks for a different
          // person; for example t=3, round=4 gives 49.
          long who = (t * kRounds + round) % kChosen;
          std::string filter = "(uid=" + almanac_test::person_uid(who) + ")";
          int msgid = -1;
          if (ldap_search_ext(ld, one_person_base.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                              nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS) {
            ++failed;
            continue;
          }
          int doomed = -1;
          // Rounds 0, 3, 6, 9 and 12 also start a search over all people, which is abandoned
          // before its results are read.
          if (round % 3 == 0) {
            ldap_search_ext(ld, one_person_base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                            nullptr, 0, nullptr, nullptr, nullptr, 0, &doomed);
          }
          int v = 0;
          // Reads a shared option while other threads use the handle; any value other than 3
          // counts as wrong.
          if (ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v) != LDAP_SUCCESS || v != 3) ++wrong;
          if (doomed > 0 && ldap_abandon_ext(ld, doomed, nullptr, nullptr) != LDAP_SUCCESS)
            ++failed;
          timeval tv{60, 0};
          LDAPMessage* res = nullptr;
          // With all set to 1 this waits for the whole answer to msgid; anything but a search
          // result counts as failed, and res, possibly null, is freed.
          if (ldap_result(ld, msgid, 1, &tv, &res) != LDAP_RES_SEARCH_RESULT) {
            ++failed;
            ldap_msgfree(res);
            continue;
          }
          if (ldap_count_entries(ld, res) != 1) ++wrong;
          for (LDAPMessage* m = res; m != nullptr; m = ldap_next_message(ld, m)) {
            // Every message in the chain must carry this thread's own ID; a message from another
            // thread's search or from the abandoned one counts as wrong.
            if (ldap_msgid(m) != msgid) ++wrong;
          }
          LDAPMessage* e = ldap_first_entry(ld, res);
          char* dn = e != nullptr ? ldap_get_dn(ld, e) : nullptr;
          // Compares the expected DN as a std::string with the returned C string.
          if (dn == nullptr || almanac_test::person_dn(people(), who) != dn) ++wrong;
          ldap_memfree(dn);
          ldap_msgfree(res);
          ++delivered;
          if (doomed > 0) {
            timeval quick{0, 1000};
            res = nullptr;
            // Any positive result means the abandoned search still delivered a message to its
            // caller.
            if (ldap_result(ld, doomed, 1, &quick, &res) > 0) ++wrong;
            ldap_msgfree(res);
          }
        }
      });
    }
    // The joins sit inside the block, so the Watchdog is destroyed only after every thread has
    // finished; a thread that never returns is caught by the 180 s abort.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(delivered.load(), kThreads * kRounds);
  ldap_unbind(ld);
}

}  // namespace
