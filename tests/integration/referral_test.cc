// Referral chasing across three real servers. A holds a subtree whose
// search returns continuation references to B and C, referral objects
// pointing into B (one listing an unreachable server first), and one half of
// a referral loop that B closes; B and C hold the referred data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::referral_ldif;
using almanac_test::SlapdServer;
using almanac_test::start_all;

const std::string kSuffix = "dc=example,dc=com";

// Builds one person record with cn and sn both set to the given name; the trailing blank line lets
// records be joined into one LDIF string.
std::string entry(const std::string& dn, const std::string& cn) {
  return "dn: " + dn + "\nobjectClass: person\ncn: " + cn + "\nsn: " + cn + "\n\n";
}
// Same as entry, for an organizationalUnit; also ends with a blank line so it can be concatenated.
std::string unit(const std::string& dn, const std::string& ou) {
  return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

// The three servers are built and started once for the whole suite and shared by every test, so no
// test changes their data.
class ReferralChase : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    a_ = new SlapdServer();
    b_ = new SlapdServer();
    c_ = new SlapdServer();
    // No server in this suite is started on this port, which makes it the unreachable first URL of
    // ou=twice.
    dead_port_ = almanac_test::free_port();
    const std::string dead = "ldap://127.0.0.1:" + std::to_string(dead_port_);
    // B's and C's URLs are read before start_all runs, so A's referrals can point at them.
    // ou=twice is written by hand because it needs two ref values in a set order: the dead URL,
    // then B.
    a_->options().ldif =
        unit("ou=branch," + kSuffix, "branch") + entry("cn=a1,ou=branch," + kSuffix, "a1") +
        referral_ldif("ou=b,ou=branch," + kSuffix, b_->url() + "/ou=b," + kSuffix) +
        referral_ldif("ou=c,ou=branch," + kSuffix, c_->url() + "/ou=c," + kSuffix) +
        referral_ldif("ou=moved," + kSuffix, b_->url() + "/ou=b," + kSuffix) + "dn: ou=twice," +
        kSuffix +
        "\nobjectClass: referral\nobjectClass: extensibleObject\nou: twice\n"
        "ref: " +
        dead + "/ou=b," + kSuffix + "\nref: " + b_->url() + "/ou=b," + kSuffix + "\n\n" +
        referral_ldif("ou=loop," + kSuffix, b_->url() + "/ou=loop," + kSuffix);
    // B closes the loop: its ou=loop points back at A's ou=loop, which points at B's.
    b_->options().ldif = unit("ou=b," + kSuffix, "b") + entry("cn=b1,ou=b," + kSuffix, "b1") +
                         entry("cn=b2,ou=b," + kSuffix, "b2") +
                         referral_ldif("ou=loop," + kSuffix, a_->url() + "/ou=loop," + kSuffix);
    c_->options().ldif = unit("ou=c," + kSuffix, "c") + entry("cn=c1,ou=c," + kSuffix, "c1");
    // A failure to start is stored in error_ instead of failing here; each SetUp then reports it.
    start_all({b_, c_, a_}, &error_);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    a_ = b_ = c_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(error_.empty()) << "slapd could not start: " << error_; }

  // Chasing is on unless a test asks for the raw references and referrals.
  static LDAP* handle_on_a(bool chase = true) {
    LDAP* ld = ldap_init(a_->host().c_str(), 0);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, chase ? LDAP_OPT_ON : LDAP_OPT_OFF);
    return ld;
  }

  // A type or code of -1 means the search was never sent or no result was parsed. one_id stays
  // true only if every message in the chain carries the request's msgid.
  struct Outcome {
    int type = -1;
    int code = -1;
    std::vector<std::string> dns;
    std::vector<std::string> references;
    std::vector<std::string> referrals;  // of the final result
    bool one_id = true;
    int results = 0;
    bool result_last = false;
  };

  // Sends the search, waits up to 30 s for the whole response, then walks the message chain.
  // Example: with chasing on, ou=branch yields 7 entries (2 from A, 3 from B, 2 from C), no
  // references and one result.
  static Outcome search(LDAP* ld, const std::string& base, int scope = LDAP_SCOPE_SUBTREE) {
    Outcome o;
    int msgid = 0;
    if (ldap_search_ext(ld, base.c_str(), scope, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                        nullptr, 0, &msgid) != LDAP_SUCCESS) {
      return o;
    }
    LDAPMessage* res = nullptr;
    struct timeval tv = {30, 0};
    // With all set to 1, ldap_result returns the entries, references and final result together as
    // one chain, so order and ids can be checked.
    o.type = ldap_result(ld, msgid, 1, &tv, &res);
    LDAPMessage* last = nullptr;
    for (LDAPMessage* m = ldap_first_message(ld, res); m != nullptr; m = ldap_next_message(ld, m)) {
      last = m;
      if (ldap_msgid(m) != msgid) o.one_id = false;
      if (ldap_msgtype(m) == LDAP_RES_SEARCH_ENTRY) {
        char* dn = ldap_get_dn(ld, m);
        o.dns.push_back(dn);
        ldap_memfree(dn);
      } else if (ldap_msgtype(m) == LDAP_RES_SEARCH_REFERENCE) {
        char** refs = nullptr;
        if (ldap_parse_reference(ld, m, &refs, nullptr, 0) == LDAP_SUCCESS) {
          for (int i = 0; refs != nullptr && refs[i] != nullptr; ++i)
            o.references.push_back(refs[i]);
          ldap_value_free(refs);
        }
      } else if (ldap_msgtype(m) == LDAP_RES_SEARCH_RESULT) {
        ++o.results;
      }
    }
    // With chasing on, the merged result must still come after every entry gathered from B and C.
    o.result_last = last != nullptr && ldap_msgtype(last) == LDAP_RES_SEARCH_RESULT;
    char** referrals = nullptr;
    // The referrals here are those of the final result, not the continuation references collected
    // above.
    if (res != nullptr && ldap_parse_result(ld, res, &o.code, nullptr, nullptr, &referrals, nullptr,
                                            0) == LDAP_SUCCESS) {
      for (int i = 0; referrals != nullptr && referrals[i] != nullptr; ++i)
        o.referrals.push_back(referrals[i]);
      ldap_value_free(referrals);
    }
    ldap_msgfree(res);
    // Entries from several servers arrive in no fixed order, so DNs are sorted before comparison
    // with sorted().
    std::sort(o.dns.begin(), o.dns.end());
    return o;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static inline SlapdServer* a_ = nullptr;
  static inline SlapdServer* b_ = nullptr;
  static inline SlapdServer* c_ = nullptr;
  static inline int dead_port_ = 0;
  static inline std::string error_;
};

// The one request to A must come back as a single response: one msgid, one result, and that result
// last.
TEST_F(ReferralChase, ChasingOnGathersEveryServersEntriesUnderOneIdAndOneResult) {
  LDAP* ld = handle_on_a();
  Outcome o = search(ld, "ou=branch," + kSuffix);
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns, sorted({"ou=branch," + kSuffix, "cn=a1,ou=branch," + kSuffix, "ou=b," + kSuffix,
                           "cn=b1,ou=b," + kSuffix, "cn=b2,ou=b," + kSuffix, "ou=c," + kSuffix,
                           "cn=c1,ou=c," + kSuffix}));
  EXPECT_TRUE(o.references.empty());
  EXPECT_TRUE(o.one_id);
  EXPECT_EQ(o.results, 1);
  EXPECT_TRUE(o.result_last);

  // A referral object is followed to the entry it points at.
  Outcome moved = search(ld, "ou=moved," + kSuffix);
  EXPECT_EQ(moved.code, LDAP_SUCCESS);
  EXPECT_EQ(moved.dns,
            sorted({"ou=b," + kSuffix, "cn=b1,ou=b," + kSuffix, "cn=b2,ou=b," + kSuffix}));
  ldap_unbind(ld);
}

// With chasing off, A returns only its own two entries, plus one reference toward B and one toward
// C. Their order is not fixed, so each is only checked to start with one of the two URLs.
TEST_F(ReferralChase, ChasingOffHandsOverReferencesAndReferralsUnchanged) {
  LDAP* ld = handle_on_a(false);
  Outcome o = search(ld, "ou=branch," + kSuffix);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns, sorted({"ou=branch," + kSuffix, "cn=a1,ou=branch," + kSuffix}));
  ASSERT_EQ(o.references.size(), 2u);
  for (const auto& r : o.references) {
    EXPECT_TRUE(r.rfind(b_->url(), 0) == 0 || r.rfind(c_->url(), 0) == 0) << r;
  }
  Outcome moved = search(ld, "ou=moved," + kSuffix);
  // A base search on a referral object returns LDAP_REFERRAL, with the ref value in the result.
  EXPECT_EQ(moved.code, LDAP_REFERRAL);
  ASSERT_EQ(moved.referrals.size(), 1u);
  EXPECT_EQ(moved.referrals[0].rfind(b_->url(), 0), 0u) << moved.referrals[0];
  ldap_unbind(ld);
}

// The first ref of ou=twice points at the dead port; the chase must move on to B's URL and return
// B's three entries.
TEST_F(ReferralChase, AnUnreachableFirstUrlGivesWayToTheNext) {
  LDAP* ld = handle_on_a();
  Outcome o = search(ld, "ou=twice," + kSuffix);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns, sorted({"ou=b," + kSuffix, "cn=b1,ou=b," + kSuffix, "cn=b2,ou=b," + kSuffix}));
  ldap_unbind(ld);
}

// A hop limit of zero stops even the first referral, so no entry from B comes back.
TEST_F(ReferralChase, HopLimitZeroAndALoopEndWithTheLimitCode) {
  LDAP* ld = handle_on_a();
  int zero = 0;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &zero), LDAP_SUCCESS);
  Outcome o = search(ld, "ou=moved," + kSuffix);
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_REFERRAL_LIMIT_EXCEEDED);
  EXPECT_TRUE(o.dns.empty());
  ldap_unbind(ld);

  // The loop A -> B -> A ... stops at the default limit, promptly, and the
  // chase leaves no block behind once the handle is gone.
  LDAP* clean = handle_on_a();
  // This handle is opened and unbound before the allocation hooks go in, so whatever it allocates
  // stays out of the count.
  ldap_set_lderrno(clean, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(clean);
  // Hooks set on a null handle apply library-wide; the live block count before the loop search
  // must equal the count after its handle is unbound.
  auto hooks = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &hooks), 0);
  long before = almanac_test::AllocFault::live_blocks();
  auto start = std::chrono::steady_clock::now();
  ld = handle_on_a();
  Outcome loop = search(ld, "ou=loop," + kSuffix);
  EXPECT_EQ(loop.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(loop.code, LDAP_REFERRAL_LIMIT_EXCEEDED);
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(ld);
  // The search itself may wait 30 s, so finishing within 10 s shows that the hop limit ended the
  // loop, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(almanac_test::AllocFault::live_blocks(), before);
  almanac_test::HookTable none{nullptr, nullptr, nullptr, nullptr};
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
}

// What the rebind callback saw.
struct RebindLog {
  LDAP* expected_ld = nullptr;
  int asked = 0;
  int freed = 0;
  int wrong = 0;  // calls with unexpected arguments
  // When nonzero, the callback returns this code instead of handing out credentials.
  int refuse_with = 0;
  std::string dn;
  std::string password;
  // Holds each dn pointer given to the library, so the release call can check that it received one
  // of them back.
  std::vector<char*> handed_out;
};

// A call with freeit 0 asks for credentials: it returns heap copies of dn and password with the
// simple method. A nonzero freeit hands the same pointers back to be freed. Any call with an
// unexpected handle or null out-pointer counts as wrong.
int LDAP_CALLBACK rebind(LDAP* ld, char** dnp, char** passwdp, int* methodp, int freeit,
                         void* arg) {
  auto* log = static_cast<RebindLog*>(arg);
  if (ld != log->expected_ld || dnp == nullptr || passwdp == nullptr || methodp == nullptr)
    ++log->wrong;
  if (freeit == 0) {
    ++log->asked;
    // Refusing returns before anything is allocated, so the library must not call back to free
    // anything.
    if (log->refuse_with != 0) return log->refuse_with;
    *dnp = strdup(log->dn.c_str());
    *passwdp = strdup(log->password.c_str());
    *methodp = LDAP_AUTH_SIMPLE;
    log->handed_out.push_back(*dnp);
    return LDAP_SUCCESS;
  }
  ++log->freed;
  // The library hands back exactly what it was given.
  if (std::find(log->handed_out.begin(), log->handed_out.end(), *dnp) == log->handed_out.end())
    ++log->wrong;
  std::free(*dnp);
  std::free(*passwdp);
  *dnp = *passwdp = nullptr;
  return LDAP_SUCCESS;
}

TEST_F(ReferralChase, RebindCallbackIsAskedAndReleasedOncePerNewConnection) {
  RebindLog log;
  log.dn = b_->admin_dn();
  log.password = b_->admin_password();
  LDAP* ld = handle_on_a();
  log.expected_ld = ld;
  ldap_set_rebind_proc(ld, rebind, &log);
  Outcome o = search(ld, "ou=branch," + kSuffix);
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.dns.size(), 7u);
  // One ask per new connection: the branch search opens one connection to B and one to C, so asked
  // and freed are both 2.
  EXPECT_EQ(log.asked, 2);  // one connection to B, one to C
  EXPECT_EQ(log.freed, 2);
  EXPECT_EQ(log.wrong, 0);
  // A referral connection lives as long as the requests on it: the next
  // search opens (and binds) a new one.
  Outcome again = search(ld, "ou=moved," + kSuffix);
  EXPECT_EQ(again.code, LDAP_SUCCESS);
  EXPECT_EQ(again.dns.size(), 3u);
  // ou=moved opens a new connection to B, so asked reaches 3 and freed follows.
  EXPECT_EQ(log.asked, 3);
  EXPECT_EQ(log.freed, 3);
  EXPECT_EQ(log.wrong, 0);
  ldap_unbind(ld);

  // Credentials the referred server rejects stop that referral with the
  // server's code.
  RebindLog wrong_password = log;
  // The copy keeps dn and handed_out, but its counters start again from zero.
  wrong_password.asked = wrong_password.freed = 0;
  wrong_password.password = "not-the-password";
  ld = handle_on_a();
  wrong_password.expected_ld = ld;
  ldap_set_rebind_proc(ld, rebind, &wrong_password);
  Outcome rejected = search(ld, "ou=moved," + kSuffix);
  EXPECT_EQ(rejected.code, LDAP_INVALID_CREDENTIALS);
  EXPECT_TRUE(rejected.dns.empty());
  // Credentials are released for every ask, even when B rejects the bind.
  EXPECT_EQ(wrong_password.freed, wrong_password.asked);
  ldap_unbind(ld);
}

TEST_F(ReferralChase, ARefusingCallbackStopsTheReferralWithItsCode) {
  RebindLog log;
  log.refuse_with = LDAP_INAPPROPRIATE_AUTH;
  LDAP* ld = handle_on_a();
  log.expected_ld = ld;
  ldap_set_rebind_proc(ld, rebind, &log);
  Outcome o = search(ld, "ou=moved," + kSuffix);
  EXPECT_EQ(o.type, LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(o.code, LDAP_INAPPROPRIATE_AUTH);
  EXPECT_TRUE(o.dns.empty());
  EXPECT_EQ(log.asked, 1);
  // The refusal returned before any strdup, so there was nothing to free.
  EXPECT_EQ(log.freed, 0);  // nothing was handed out
  EXPECT_EQ(log.wrong, 0);
  ldap_unbind(ld);
}

}  // namespace
