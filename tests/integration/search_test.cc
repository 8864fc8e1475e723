// Search against a real slapd holding 10,000 generated people: the whole
// tree comes back byte for byte as the server holds it, the one-at-a-time
// and all-at-once collections agree, limits and time-outs give their codes,
// and filters select what the server's own tool selects.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::NormalEntries;

// Fixture whose server holds 10,000 generated people; each test opens its own administrator handle
// and unbinds it before it ends.
class SearchTest : public almanac_test::SlapdTest<SearchTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    // OneAtATimeAndAllAtOnceGiveTheSameEntries expects exactly this many "(uid=*)" matches.
    o.people.count = 10000;
    o.log_level = "stats";  // one line per operation: shows the abandon
    return o;
  }

 protected:
  // A handle bound as the administrator, who may read every attribute.
  LDAP* admin_handle() {
    LDAP* ld = ldap_init(server().host().c_str(), 0);
    EXPECT_NE(ld, nullptr);
    // The version is set before the bind, since the bind is the handle's first operation.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // A failed bind is only an EXPECT, so the handle is still returned and the test's later calls
    // fail with their own codes.
    EXPECT_EQ(
        ldap_simple_bind_s(ld, server().admin_dn().c_str(), server().admin_password().c_str()),
        LDAP_SUCCESS);
    return ld;
  }
};

// Adds one entry of a chain to the normal form, reading every attribute
// with the walker and its values as bervals.
void add_entry(LDAP* ld, LDAPMessage* e, NormalEntries* out) {
  char* dn = ldap_get_dn(ld, e);
  ASSERT_NE(dn, nullptr);
  // operator[] creates an empty attribute map for a new DN, so an entry with no attributes still
  // counts; a DN seen twice merges into one entry.
  auto& attrs = (*out)[dn];
  // ldap_first_attribute allocates the walker state here; it is released after the loop with
  // freebuf 0.
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld, e, ber)) {
    std::string type(a);
    // Attribute types are lowercased so the same type in different case lands under one key on
    // both sides of the comparison.
    std::transform(type.begin(), type.end(), type.begin(), ::tolower);
    // Values are read as bervals so each keeps its own length, including binary ones such as
    // jpegPhoto.
    struct berval** vals = ldap_get_values_len(ld, e, a);
    for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
      attrs[type].emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    }
    ldap_value_free_len(vals);
    // Sorting makes the comparison independent of the order in which the server lists values.
    std::sort(attrs[type].begin(), attrs[type].end());
    ldap_memfree(a);
  }
  // Once the walker returns null, the handle's error code tells a normal end from a decoding
  // failure.
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SUCCESS);
  ldap_ber_free(ber, 0);
  ldap_memfree(dn);
}

std::vector<std::string> dns_of(LDAP* ld, LDAPMessage* chain) {
  std::vector<std::string> dns;
  for (LDAPMessage* e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    // A missing DN is recorded as "(null)" so the count stays right and the mismatch shows up in
    // the comparison.
    dns.emplace_back(dn != nullptr ? dn : "(null)");
    ldap_memfree(dn);
  }
  return dns;
}

TEST_F(SearchTest, SubtreeSearchReturnsExactlyWhatTheServerHolds) {
  NormalEntries expected;
  std::string why;
  ASSERT_TRUE(server().read_all(&expected, &why)) << why;
  ASSERT_EQ(static_cast<long>(expected.size()), almanac_test::total_entries(server().people()) + 1);

  LDAP* ld = admin_handle();
  LDAPMessage* res = nullptr;
  // A null filter and null attribute list ask for every entry with all its user attributes; the
  // size limit of 0 sets no limit.
  ASSERT_EQ(ldap_search_ext_s(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr,
                              0, nullptr, nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), static_cast<int>(expected.size()));
  EXPECT_EQ(ldap_count_references(ld, res), 0);
  NormalEntries got;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    add_entry(ld, e, &got);
  }
  ldap_msgfree(res);
  ldap_unbind(ld);

  // Checking sizes first lets the loop below look up only expected DNs and still catch extra
  // entries in got.
  ASSERT_EQ(got.size(), expected.size());
  // Compare entry by entry so a difference names its DN.
  for (const auto& [dn, attrs] : expected) {
    auto it = got.find(dn);
    ASSERT_NE(it, got.end()) << "missing " << dn;
    EXPECT_TRUE(it->second == attrs) << "entry differs: " << dn;
  }
}

TEST_F(SearchTest, OneAtATimeAndAllAtOnceGiveTheSameEntries) {
  LDAP* ld = admin_handle();
  // Only uid is asked for to keep 10,000 entries small; the DNs are what gets compared.
  char* attrs[] = {const_cast<char*>("uid"), nullptr};
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, "(uid=*)", attrs, 0,
                            nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &msgid),
            LDAP_SUCCESS);
  std::vector<std::string> one_by_one;
  int final_code = -1;
  for (;;) {
    LDAPMessage* m = nullptr;
    // With all set to 0 each call returns a single message; a null timeout waits without end, so 0
    // (time-out) or -1 (error) fail the assert.
    int type = ldap_result(ld, msgid, 0, nullptr, &m);
    ASSERT_GT(type, 0);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      std::vector<std::string> d = dns_of(ld, m);
      ASSERT_EQ(d.size(), 1u);
      one_by_one.push_back(d[0]);
      ldap_msgfree(m);
      continue;
    }
    ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
    // freeit 1 frees m, so the final result needs no separate ldap_msgfree.
    final_code = ldap_result2error(ld, m, 1);
    break;
  }
  EXPECT_EQ(final_code, LDAP_SUCCESS);

  msgid = ldap_search(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, "(uid=*)", attrs, 0);
  ASSERT_GT(msgid, 0);
  LDAPMessage* all = nullptr;
  // With all set to 1 every entry and the final result arrive as one chain, and the call reports
  // the type of the last message.
  ASSERT_EQ(ldap_result(ld, msgid, 1, nullptr, &all), LDAP_RES_SEARCH_RESULT);
  std::vector<std::string> at_once = dns_of(ld, all);
  EXPECT_EQ(ldap_result2error(ld, all, 1), LDAP_SUCCESS);
  EXPECT_EQ(one_by_one.size(), 10000u);
  // The vectors are compared in order, so this relies on the server returning both searches in the
  // same order.
  EXPECT_EQ(one_by_one, at_once);
  ldap_unbind(ld);
}

TEST_F(SearchTest, SizeLimitGivesCodeFourWithTheEntriesUpToIt) {
  LDAP* ld = admin_handle();
  LDAPMessage* res = nullptr;
  EXPECT_EQ(
      ldap_search_ext_s(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=person)",
                        nullptr, 0, nullptr, nullptr, nullptr, 5, &res),
      LDAP_SIZELIMIT_EXCEEDED);
  // Even with the size-limit code the chain holds the entries sent before the limit, and it must
  // still be freed.
  EXPECT_EQ(ldap_count_entries(ld, res), 5);
  ldap_msgfree(res);

  // The handle's limit applies when the call passes -1.
  int limit = 3;
  // ldap_search_s takes no limit argument, so it uses this value set on the handle.
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit);
  EXPECT_EQ(ldap_search_s(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE,
                          "(objectClass=person)", nullptr, 0, &res),
            LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(ldap_count_entries(ld, res), 3);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(SearchTest, SynchronousTimeOutAbandonsTheSearch) {
  LDAP* ld = admin_handle();
  // One microsecond is the time limit the subtree search below is expected to exceed.
  struct timeval tv = {0, 1};
  // res starts non-null so the later check proves the call cleared it; the pointer is never
  // dereferenced.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(&tv);  // must be cleared
  // A finished base search first fixes a known message id; the timed-out search is taken to get
  // the next one.
  int msgid_before = ldap_search(ld, "", LDAP_SCOPE_BASE, nullptr, nullptr, 0);
  LDAPMessage* root = nullptr;
  ASSERT_EQ(ldap_result(ld, msgid_before, 1, nullptr, &root), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(root);

  EXPECT_EQ(ldap_search_st(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0,
                           &tv, &res),
            LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_TIMEOUT);
  // This assumes message ids on the handle go up by one per request.
  int abandoned = msgid_before + 1;

  // The handle stays usable, and nothing of the abandoned search shows up.
  res = nullptr;
  EXPECT_EQ(
      ldap_search_s(ld, server().base_dn().c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res),
      LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  ldap_unbind(ld);

  // slapd logs "ABANDON msg=<id>" for the request it was told to drop,
  // from its own threads: the line may come a little after the answers.
  const std::string wanted = "ABANDON msg=" + std::to_string(abandoned);
  bool logged = false;
  // Up to 100 reads 50 ms apart, about five seconds in all; each pass rereads the whole log from
  // the start, and the first pass does not wait.
  for (int i = 0; i < 100 && !logged; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream log(server().log_path());
    std::stringstream text;
    text << log.rdbuf();
    logged = text.str().find(wanted) != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no abandon of message " << abandoned << " in the server log";
}

TEST_F(SearchTest, FiltersSelectWhatTheServerToolSelects) {
  // The filters cover equality, substrings, and/or/not, ordering, extensible DN matching,
  // approximate matching, a group member value and escaped values.
  const char* filters[] = {
      "(uid=user000042)",
      "(&(objectClass=inetOrgPerson)(uid=user00001*))",
      "(|(uid=user000001)(uid=user000002)(uid=user000003))",
      "(&(objectClass=person)(!(uid=user0000*)))",
      "(uid=*00*1)",
      "(jpegPhoto=*)",
      "(uid>=user009990)",
      "(uid<=user000005)",
      "(ou:dn:=people)",
      "(&(objectClass=groupOfNames)(member=uid=user000001,ou=people,dc=example,dc=com))",
      "(cn~=nobody-at-all)",
      "(uid=user\\30\\30\\30\\30\\31\\30)",
  };
  LDAP* ld = admin_handle();
  for (const char* filter : filters) {
    LDAPMessage* res = nullptr;
    // "1.1" asks for no attributes, so only DNs come back.
    char* attrs[] = {const_cast<char*>("1.1"), nullptr};
    ASSERT_EQ(
        ldap_search_s(ld, server().base_dn().c_str(), LDAP_SCOPE_SUBTREE, filter, attrs, 0, &res),
        LDAP_SUCCESS)
        << filter;
    std::vector<std::string> ours = dns_of(ld, res);
    ldap_msgfree(res);

    std::string out;
    ASSERT_EQ(server().ldapsearch({"-b", server().base_dn(), filter, "1.1"}, &out, true), 0)
        << filter;
    std::vector<almanac_test::LdifEntry> theirs_entries;
    ASSERT_TRUE(almanac_test::parse_ldif(out, &theirs_entries));
    std::vector<std::string> theirs;
    for (const auto& e : theirs_entries) theirs.push_back(e.dn);
    // Both lists are sorted because only which entries match is compared, not their order.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << filter;
  }
  ldap_unbind(ld);
}

TEST_F(SearchTest, LocalFailuresComeBackWithTheirCodes) {
  LDAP* ld = admin_handle();
  // res starts non-null so the check below shows a failed filter leaves it null.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(ld);
  // "\4g" is not a valid hex escape, so the filter is rejected with a filter error.
  EXPECT_EQ(ldap_search_s(ld, "", LDAP_SCOPE_BASE, "(cn=\\4g)", nullptr, 0, &res),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(res, nullptr);
  // ldap_search reports failure by returning -1 as the message id, leaving the code on the handle.
  EXPECT_EQ(ldap_search(ld, "", 3, nullptr, nullptr, 0), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  struct timeval zero = {0, 0};
  int msgid = 0;
  // A zero time limit is rejected with a parameter error.
  EXPECT_EQ(ldap_search_ext(ld, "", LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, &zero,
                            0, &msgid),
            LDAP_PARAM_ERROR);

  // A base that does not exist: the server's code and matched DN.
  std::string base = "ou=nowhere," + server().base_dn();
  // The failed search still returns a result in res, freed further down.
  EXPECT_EQ(ldap_search_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &res),
            LDAP_NO_SUCH_OBJECT);
  char* matched = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, &matched, nullptr), LDAP_NO_SUCH_OBJECT);
  ASSERT_NE(matched, nullptr);
  // The matched DN is the deepest existing entry above the missing base, which is the base DN
  // itself.
  EXPECT_EQ(std::string(matched), server().base_dn());
  ldap_msgfree(res);
  ldap_unbind(ld);
}

}  // namespace
