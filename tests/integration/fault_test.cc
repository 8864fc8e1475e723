// Network faults between the library and a real slapd, made by the fault
// proxy: connections cut after some bytes in either direction, stalled,
// reset, responses split into single bytes, duplicated or truncated, and a
// listener whose connects never complete. Every case must end in its
// documented code within the time-out the caller gave, lose only the
// requests on the damaged connection, and leave nothing allocated once the
// handle is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/counting_suite.h"
#include "support/fault_proxy.h"
#include "support/handles.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

// The all argument of ldap_result: the whole chain, or one message.
constexpr int kAll = 1;

using almanac_test::FaultPlan;
using almanac_test::FaultProxy;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FaultTest : public almanac_test::CountingSlapdTest<FaultTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 200;
    return o;
  }


 protected:
  void SetUp() override {
    almanac_test::CountingSlapdTest<FaultTest>::SetUp();
    live_before_ = almanac_test::AllocFault::live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(almanac_test::AllocFault::live_blocks(), live_before_) << "blocks left behind";
  }

  static LDAP* handle(int port) { return almanac_test::v3_handle(port); }
  static void finish(LDAP* ld) { almanac_test::finish_handle(ld); }
  int search_people(LDAP* ld) {
    int msgid = -1;
    EXPECT_EQ(ldap_search_ext(ld, ("ou=people," + server().base_dn()).c_str(),
                              LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    return msgid;
  }
  // Collects one whole search; returns ldap_result's value and the entries.
  static int collect(LDAP* ld, int msgid, double seconds, int* entries, int* code) {
    timeval tv{static_cast<long>(seconds), 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_result(ld, msgid, kAll, &tv, &res);
    *entries = res != nullptr ? ldap_count_entries(ld, res) : 0;
    *code = -1;
    if (rc == LDAP_RES_SEARCH_RESULT || rc > 0) {
      int err = -1;
      LDAPMessage* last = res;
      for (LDAPMessage* m = res; m != nullptr; m = ldap_next_message(ld, m)) last = m;
      if (ldap_parse_result(ld, last, &err, nullptr, nullptr, nullptr, nullptr, 0) ==
          LDAP_SUCCESS) {
        *code = err;
      }
    }
    ldap_msgfree(res);
    return rc;
  }

  long live_before_ = 0;
};

// A connection damaged while a search streams in: the search reports the
// lost server (81), promptly, and a second handle on the same server is
// untouched.
TEST_F(FaultTest, DamagedConnectionLosesItsSearchWithServerDown) {
  struct Case {
    const char* name;
    FaultPlan plan;
  };
  std::vector<Case> cases;
  {
    FaultPlan p;
    p.cut_to_client_after = 2000;  // in the middle of the entries
    cases.push_back({"cut to client", p});
    p.reset = true;
    cases.push_back({"reset to client", p});
    FaultPlan q;
    q.cut_to_server_after = 20;  // inside the search request
    cases.push_back({"cut to server", q});
    q.reset = true;
    cases.push_back({"reset to server", q});
    FaultPlan r;
    r.truncate_response = 5;  // half of the fifth entry, then end of stream
    cases.push_back({"truncated response", r});
  }
  LDAP* healthy = handle(server().port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(server().port(), c.plan);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    LDAP* ld = handle(proxy.port());
    int first = search_people(ld);
    int second = search_people(ld);
    auto start = Clock::now();
    int entries = 0, code = 0;
    EXPECT_EQ(collect(ld, first, 20, &entries, &code), -1);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_LT(seconds_since(start), 10.0);
    // The other request on the same connection is lost with it.
    EXPECT_EQ(collect(ld, second, 20, &entries, &code), -1);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
    // A later request on the lost default connection fails at once, and
    // does not hang.
    int msgid = -1;
    EXPECT_NE(ldap_search_ext(ld, server().base_dn().c_str(), LDAP_SCOPE_BASE,
                              "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0,
                              &msgid),
              LDAP_SUCCESS);
    finish(ld);
    // The handle next door never noticed.
    int id = search_people(healthy);
    EXPECT_EQ(collect(healthy, id, 20, &entries, &code), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(entries, 200);
    EXPECT_EQ(code, LDAP_SUCCESS);
  }
  finish(healthy);
}

// A wait for any message once the only connection is lost: the loss is
// reported when it is found, and then once for each request lost with it
// (which is freed), at once; only after that is there nothing to wait for.
TEST_F(FaultTest, WaitForAnyMessageReportsEachLostRequest) {
  FaultPlan p;
  p.cut_to_client_after = 2000;  // in the middle of the first search's entries
  FaultProxy proxy(server().port(), p);
  ASSERT_TRUE(proxy.start()) << proxy.error();
  LDAP* ld = handle(proxy.port());
  search_people(ld);
  search_people(ld);
  int losses = 0;
  for (int call = 0; call < 500; ++call) {
    timeval tv{3, 0};
    LDAPMessage* res = nullptr;
    auto start = Clock::now();
    int rc = ldap_result(ld, LDAP_RES_ANY, 0, &tv, &res);
    ldap_msgfree(res);
    if (rc == LDAP_RES_SEARCH_ENTRY) continue;
    if (rc != -1) break;
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_LT(seconds_since(start), 2.0);
    ++losses;
  }
  EXPECT_EQ(losses, 3);
  finish(ld);
}

// A server that accepts and never answers, or answers part of a message
// and then falls silent: ldap_result gives 0 with LDAP_TIMEOUT (85) after
// the caller's time-out, and a synchronous search with a time-out gives 85.
TEST_F(FaultTest, SilentServerTimesOut) {
  FaultPlan stall;
  stall.stall = true;
  FaultPlan partial;
  partial.stall_to_client_after = 300;  // mid-entry
  for (const FaultPlan& plan : {stall, partial}) {
    SCOPED_TRACE(plan.stall ? "stall" : "partial");
    FaultProxy proxy(server().port(), plan);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    LDAP* ld = handle(proxy.port());
    int msgid = search_people(ld);
    auto start = Clock::now();
    int entries = 0, code = 0;
    EXPECT_EQ(collect(ld, msgid, 1, &entries, &code), 0);
    double took = seconds_since(start);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_TIMEOUT);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    // Waiting again is allowed and times out again: the request is still
    // outstanding, not forgotten.
    EXPECT_EQ(collect(ld, msgid, 1, &entries, &code), 0);
    EXPECT_EQ(ldap_abandon_ext(ld, msgid, nullptr, nullptr), LDAP_SUCCESS);

    timeval tv{1, 0};
    LDAPMessage* res = nullptr;
    start = Clock::now();
    EXPECT_EQ(ldap_search_st(ld, server().base_dn().c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                             nullptr, 0, &tv, &res),
              LDAP_TIMEOUT);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(res, nullptr);
    finish(ld);
  }
}

// Responses delivered one byte at a time with pauses, and every response
// sent twice: the search still returns exactly the directory's entries, and
// the stray copies of finished messages do not disturb the next request.
TEST_F(FaultTest, SplitAndDuplicatedResponsesStillGiveTheRightResult) {
  FaultPlan split;
  split.piece = 1;
  split.piece_delay_ms = 1;
  FaultPlan twice;
  twice.duplicate_responses = true;
  for (const FaultPlan& plan : {split, twice}) {
    SCOPED_TRACE(plan.duplicate_responses ? "duplicated" : "split");
    FaultProxy proxy(server().port(), plan);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    LDAP* ld = handle(proxy.port());
    ASSERT_EQ(ldap_simple_bind_s(ld, server().admin_dn().c_str(),
                                 server().admin_password().c_str()),
              LDAP_SUCCESS);
    // A base search of one entry, small enough for the split delivery.
    for (int round = 0; round < 2; ++round) {
      LDAPMessage* res = nullptr;
      timeval tv{30, 0};
      ASSERT_EQ(ldap_search_st(ld, almanac_test::person_dn(server().people(), 3).c_str(),
                               LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res),
                LDAP_SUCCESS);
      // A duplicated entry arrives while its search is still running, so
      // it is delivered twice; the duplicated result after it is dropped.
      EXPECT_EQ(ldap_count_entries(ld, res), plan.duplicate_responses ? 2 : 1);
      char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
      ASSERT_NE(dn, nullptr);
      EXPECT_EQ(std::string(dn), almanac_test::person_dn(server().people(), 3));
      ldap_memfree(dn);
      ldap_msgfree(res);
    }
    if (plan.duplicate_responses) {
      // The whole subtree, with every entry arriving twice: the search
      // ends with each entry twice, and the handle stays usable.
      int msgid = search_people(ld);
      int entries = 0, code = 0;
      EXPECT_EQ(collect(ld, msgid, 30, &entries, &code), LDAP_RES_SEARCH_RESULT);
      EXPECT_EQ(entries, 400);
      struct berval bv = {3, const_cast<char*>("xyz")};
      EXPECT_EQ(ldap_compare_ext_s(ld, almanac_test::person_dn(server().people(), 3).c_str(),
                                   "uid", &bv, nullptr, nullptr),
                LDAP_COMPARE_FALSE);
    }
    finish(ld);
  }
}

// A connect that never completes ends with the connect error (91) after the
// handle's connect time-out, not after the system's minutes.
TEST_F(FaultTest, ConnectTimeOutAgainstAListenerThatNeverAccepts) {
  almanac_test::BlackholeListener hole;
  ASSERT_TRUE(hole.start()) << hole.error();
  LDAP* ld = handle(hole.port());
  int ms = 300;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &ms), LDAP_SUCCESS);
  auto start = Clock::now();
  int rc = ldap_simple_bind_s(ld, "", "");
  double took = seconds_since(start);
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 3.0);
  finish(ld);
}

}  // namespace
