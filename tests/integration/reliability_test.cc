// Whole client sessions run while each allocation in turn fails: init,
// bind, a search of 100 entries walked to the last value, modify, compare,
// delete, an abandoned search, a referral followed to a second server, and
// unbind, against the scripted server and against slapd. Every call must
// give its result or a local failure code, the handle must stay usable for
// the calls after a failure, and every block must be freed at unbind.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/ldif_gen.h"
#include "support/counting_suite.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace msg = almanac_test::ldap;

// Codes a call may give when an allocation under it failed: the library's
// own failure codes, never a crash and never a wrong success.
bool local_failure(int rc) {
  return rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_DECODING_ERROR ||
         rc == LDAP_SERVER_DOWN || rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR ||
         rc == LDAP_REFERRAL_LIMIT_EXCEEDED || rc == -1;
}

// Reads every entry of a chain down to its last value; returns the number
// of entries read whole, or -1 when a walker call failed.
int walk(LDAP* ld, LDAPMessage* chain) {
  int whole = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
    bool ok = true;
    char* dn = ldap_get_dn(ld, e);
    if (dn == nullptr) ok = false;
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    int attrs = 0;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      ++attrs;
      struct berval** v = ldap_get_values_len(ld, e, a);
      if (v == nullptr) ok = false;
      ldap_value_free_len(v);
      ldap_memfree(a);
    }
    if (ber != nullptr) ldap_ber_free(ber, 0);
    if (attrs == 0) ok = false;
    if (ok) ++whole;
  }
  return whole;
}

struct Session {
  std::string host;
  std::string bind_dn, password;
  std::string search_base, search_filter;
  int expect_entries = 100;
  std::string entry_dn;      // added, modified, compared, deleted
  std::string referral_base; // a search that the server refers elsewhere
};

// One whole session; counts the steps that succeeded, so a sweep can show
// that the work was really done when nothing failed.
int run_session(const Session& s) {
  int done = 0;
  LDAP* ld = ldap_init(s.host.c_str(), 0);
  if (ld == nullptr) return done;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

  int rc = ldap_simple_bind_s(ld, s.bind_dn.c_str(), s.password.c_str());
  EXPECT_TRUE(rc == LDAP_SUCCESS || local_failure(rc)) << "bind " << rc;
  done += rc == LDAP_SUCCESS;
  // When the bind failed here, the server refuses anonymous updates.
  const bool bound = rc == LDAP_SUCCESS;
  auto refused = [bound](int code) {
    return !bound && (code == LDAP_STRONG_AUTH_REQUIRED || code == LDAP_INSUFFICIENT_ACCESS);
  };

  LDAPMessage* res = nullptr;
  rc = ldap_search_ext_s(ld, s.search_base.c_str(), LDAP_SCOPE_ONELEVEL, s.search_filter.c_str(),
                         nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
  EXPECT_TRUE(rc == LDAP_SUCCESS || local_failure(rc)) << "search " << rc;
  if (rc == LDAP_SUCCESS) {
    EXPECT_EQ(ldap_count_entries(ld, res), s.expect_entries);
    int err = -1;
    char* matched = nullptr;
    char* text = nullptr;
    int prc = ldap_parse_result(ld, res, &err, &matched, &text, nullptr, nullptr, 0);
    EXPECT_TRUE(prc == LDAP_SUCCESS || local_failure(prc)) << prc;
    ldap_memfree(matched);
    ldap_memfree(text);
    if (walk(ld, res) == s.expect_entries && prc == LDAP_SUCCESS) ++done;
  }
  ldap_msgfree(res);

  char* oc[] = {const_cast<char*>("organizationalRole"), nullptr};
  char* cn[] = {const_cast<char*>("reliability"), nullptr};
  LDAPMod add_oc = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
  LDAPMod add_cn = {LDAP_MOD_ADD, const_cast<char*>("cn"), {cn}};
  LDAPMod* adds[] = {&add_oc, &add_cn, nullptr};
  rc = ldap_add_ext_s(ld, s.entry_dn.c_str(), adds, nullptr, nullptr);
  // A run that failed after its add leaves the entry for the next.
  EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_ALREADY_EXISTS || local_failure(rc) || refused(rc))
      << "add " << rc;
  done += rc == LDAP_SUCCESS || rc == LDAP_ALREADY_EXISTS;

  char* desc[] = {const_cast<char*>("changed under pressure"), nullptr};
  LDAPMod mod = {LDAP_MOD_REPLACE, const_cast<char*>("description"), {desc}};
  LDAPMod* mods[] = {&mod, nullptr};
  rc = ldap_modify_ext_s(ld, s.entry_dn.c_str(), mods, nullptr, nullptr);
  EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT || local_failure(rc) ||
              refused(rc))
      << "modify " << rc;
  done += rc == LDAP_SUCCESS;

  struct berval bv = {11, const_cast<char*>("reliability")};
  rc = ldap_compare_ext_s(ld, s.entry_dn.c_str(), "cn", &bv, nullptr, nullptr);
  EXPECT_TRUE(rc == LDAP_COMPARE_TRUE || rc == LDAP_NO_SUCH_OBJECT || local_failure(rc))
      << "compare " << rc;
  done += rc == LDAP_COMPARE_TRUE;

  rc = ldap_delete_ext_s(ld, s.entry_dn.c_str(), nullptr, nullptr);
  EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT || local_failure(rc) ||
              refused(rc))
      << "delete " << rc;
  done += rc == LDAP_SUCCESS;

  int msgid = -1;
  rc = ldap_search_ext(ld, s.search_base.c_str(), LDAP_SCOPE_ONELEVEL, s.search_filter.c_str(),
                       nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid);
  EXPECT_TRUE(rc == LDAP_SUCCESS || local_failure(rc)) << "search to abandon " << rc;
  if (rc == LDAP_SUCCESS) {
    rc = ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    EXPECT_TRUE(rc == LDAP_SUCCESS || local_failure(rc)) << "abandon " << rc;
    done += rc == LDAP_SUCCESS;
  }

  if (!s.referral_base.empty()) {
    res = nullptr;
    rc = ldap_search_ext_s(ld, s.referral_base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                           nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_REFERRAL || local_failure(rc)) << "referral " << rc;
    if (rc == LDAP_SUCCESS && walk(ld, res) == 3) ++done;
    ldap_msgfree(res);
  }

  // The per-thread error state outlives the handle: empty it, so its
  // strings are not counted as left behind.
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  ldap_unbind(ld);
  return done;
}

// Fails allocation n, n + stride, ... of a session, one per run, until a
// run crosses no failure; checks the live-block count after each run.
// Returns the allocation points the session crossed. Sanitizer builds run
// every allocation too slowly for a whole session of thousands, so they
// take a sample with a stride.
template <typename Body>
long sweep(Body&& body, long stride) {
  for (long n = 1;; n += stride) {
    long before = almanac_test::AllocFault::live_blocks();
    almanac_test::AllocFault::fail_at(n);
    body();
    bool fired = almanac_test::AllocFault::fired();
    long crossed = almanac_test::AllocFault::allocations();
    almanac_test::AllocFault::disable();
    almanac_test::alloc_sweep_check_leak(n, before, almanac_test::AllocFault::live_blocks());
    if (!fired) return crossed;
  }
}

#ifdef ALMANAC_SANITIZED
constexpr long kStride = 37;
#else
constexpr long kStride = 1;
#endif

class ReliabilityTest : public almanac_test::CountingSlapdTest<ReliabilityTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 100;
    return o;
  }
};

// The scripted server: 100 small entries per search, a second server that
// the first refers one base to, and agreement to everything else.
TEST_F(ReliabilityTest, WholeSessionAgainstTheScriptedServer) {
  FakeServer other(FakeServer::per_request([](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag != msg::kSearchRequest) return FakeServer::agree(c, m);
    for (int i = 0; i < 3; ++i) {
      c.send(msg::search_entry(m.msgid, "cn=r" + std::to_string(i) + ",o=there",
                               {{"cn", {"r" + std::to_string(i)}}}));
    }
    c.send(msg::search_done(m.msgid, 0));
  }));
  ASSERT_TRUE(other.start()) << other.error();
  const std::string referral = other.url() + "/o=there";
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag == msg::kCompareRequest) {
      c.send(msg::response(msg::kCompareResponse, m.msgid, LDAP_COMPARE_TRUE));
      return;
    }
    if (m.op_tag != msg::kSearchRequest) return FakeServer::agree(c, m);
    almanac_test::ldap::SearchView v;
    if (msg::parse_search(m, &v) && v.base == "o=elsewhere") {
      c.send(msg::search_done(m.msgid, LDAP_REFERRAL, "", "", {referral}));
      return;
    }
    for (int i = 0; i < 100; ++i) {
      c.send(msg::search_entry(m.msgid, "uid=u" + std::to_string(i) + ",o=x",
                               {{"objectClass", {"top", "person"}},
                                {"uid", {"u" + std::to_string(i)}},
                                {"cn", {"one", "two", "three"}}}));
    }
    c.send(msg::search_done(m.msgid, 0));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  Session s;
  s.host = fake.host();
  s.bind_dn = "cn=admin,o=x";
  s.password = "secret";
  s.search_base = "o=x";
  s.search_filter = "(objectClass=*)";
  s.entry_dn = "cn=reliability,o=x";
  s.referral_base = "o=elsewhere";
  ASSERT_EQ(run_session(s), 8) << "the session does not work without faults";
  long sites = sweep([&] { run_session(s); }, kStride);
  std::printf("[ sites    ] scripted-server session crossed %ld allocation points\n", sites);
  EXPECT_GT(sites, 1000);
}

// The same session against slapd with 100 people.
TEST_F(ReliabilityTest, WholeSessionAgainstSlapd) {
  Session s;
  s.host = server().host();
  s.bind_dn = server().admin_dn();
  s.password = server().admin_password();
  s.search_base = "ou=people," + server().base_dn();
  s.search_filter = "(objectClass=inetOrgPerson)";
  s.entry_dn = "cn=reliability," + server().base_dn();
  ASSERT_EQ(run_session(s), 7) << "the session does not work without faults";
  long sites = sweep([&] { run_session(s); }, kStride);
  std::printf("[ sites    ] slapd session crossed %ld allocation points\n", sites);
  EXPECT_GT(sites, 1000);
}

}  // namespace
