// URL searches end to end: against slapd for real results, and against the
// scripted fake server to see the exact request sent, which server it went
// to, and what a search that runs out of time does.

#include <ldap.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

std::set<std::string> entry_dns(LDAP* ld, LDAPMessage* res) {
  std::set<std::string> dns;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    if (dn != nullptr) dns.insert(dn);
    ldap_memfree(dn);
  }
  return dns;
}

class UrlSearchSlapd : public SlapdTest<UrlSearchSlapd> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 20;
    o.ipv6 = false;
    return o;
  }
};

TEST_F(UrlSearchSlapd, SearchesTheServerTheUrlNames) {
  // The handle's own default server is unreachable: the URL's host must be
  // the one used.
  LDAP* ld = ldap_init("127.0.0.1", free_port());
  ASSERT_NE(ld, nullptr);
  const PeopleSet people = server().people();
  std::string url = server().url() + "/" + people_dn(people) + "?uid,cn?one?(uid=user00000%2A)";
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), LDAP_SUCCESS);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(ldap_count_entries(ld, res), 10);
  std::set<std::string> want;
  for (int i = 0; i < 10; ++i) want.insert(person_dn(people, i));
  EXPECT_EQ(entry_dns(ld, res), want);
  // Only the attributes the URL asked for come back.
  LDAPMessage* first = ldap_first_entry(ld, res);
  ASSERT_NE(first, nullptr);
  char** mail = ldap_get_values(ld, first, "mail");
  EXPECT_EQ(mail, nullptr);
  ldap_value_free(mail);
  char** uid = ldap_get_values(ld, first, "uid");
  ASSERT_NE(uid, nullptr);
  ldap_value_free(uid);
  ldap_msgfree(res);

  // A base search with the default filter, through the time-out form.
  struct timeval tv = {10, 0};
  url = server().url() + "/" + person_dn(people, 3);
  ASSERT_EQ(ldap_url_search_st(ld, url.c_str(), 0, &tv, &res), LDAP_SUCCESS);
  EXPECT_EQ(entry_dns(ld, res), std::set<std::string>{person_dn(people, 3)});
  ldap_msgfree(res);

  // The server's own result code comes back from the synchronous form.
  url = server().url() + "/ou=nowhere," + server().base_dn() + "??base";
  EXPECT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), LDAP_NO_SUCH_OBJECT);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(UrlSearchSlapd, UrlWithoutHostUsesTheHandlesServer) {
  LDAP* ld = ldap_init("127.0.0.1", server().port());
  ASSERT_NE(ld, nullptr);
  std::string url = "ldap:///" + server().base_dn() + "??sub?(uid=user000012)";
  int msgid = ldap_url_search(ld, url.c_str(), 0);
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  ASSERT_GT(ldap_result(ld, msgid, 1, nullptr, &res), 0);
  EXPECT_EQ(ldap_result2error(ld, res, 0), LDAP_SUCCESS);
  EXPECT_EQ(entry_dns(ld, res), std::set<std::string>{person_dn(server().people(), 12)});
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST(UrlSearch, RefusesBadArguments) {
  EXPECT_EQ(ldap_url_search(nullptr, "ldap:///o=x", 0), -1);
  LDAP* ld = ldap_init("127.0.0.1", free_port());
  ASSERT_NE(ld, nullptr);
  const char* bad[] = {"http://h/o=x", "ldap://h", "ldap://h/o=x??bogus", "ldap://h/o=x???" "?!crit", nullptr};
  for (const char* url : bad) {
    EXPECT_EQ(ldap_url_search(ld, url, 0), -1) << (url ? url : "(null)");
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
    LDAPMessage* res = reinterpret_cast<LDAPMessage*>(0x1);
    EXPECT_EQ(ldap_url_search_s(ld, url, 0, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);
  }
  struct timeval zero = {0, 0};
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(0x1);
  EXPECT_EQ(ldap_url_search_st(ld, "ldap:///o=x", 0, &zero, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_url_search_st(nullptr, "ldap:///o=x", 0, &zero, nullptr), LDAP_PARAM_ERROR);
  ldap_unbind(ld);
}

// The request carries the URL's decoded base, scope and attributes, the
// caller's attrsonly flag, and goes to the URL's host and port.
TEST(UrlSearch, SendsTheRequestTheUrlDescribes) {
  FakeServer fake;
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = ldap_init("127.0.0.1", free_port());
  ASSERT_NE(ld, nullptr);
  std::string url = fake.url() + "/o=a%2Cb,c=NL?cn,mail?SUB?(cn=x)";
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_url_search_s(ld, url.c_str(), 1, &res), LDAP_SUCCESS);
  ldap_msgfree(res);
  ldap_unbind(ld);

  ReceivedMessage search;
  for (const auto& m : fake.requests()) {
    if (m.op_tag == ldap::kSearchRequest) search = m;
  }
  ldap::SearchView view;
  ASSERT_TRUE(ldap::parse_search(search.view, &view));
  EXPECT_EQ(view.base, "o=a,b,c=NL");
  EXPECT_EQ(view.scope, 2);
  EXPECT_TRUE(view.types_only);
  EXPECT_EQ(view.attrs, (std::vector<std::string>{"cn", "mail"}));
}

// A server that never answers: the time-out form gives up, abandons the
// search and reports the time-out.
TEST(UrlSearch, TimeOutAbandonsTheSearch) {
  FakeServer fake(FakeServer::per_request([](FakeConnection& c, const ldap::MessageView& m) {
    if (m.op_tag == ldap::kBindRequest) c.send(ldap::bind_response(m.msgid, 0));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  ASSERT_NE(ld, nullptr);
  struct timeval tv = {0, 200000};
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_url_search_st(ld, "ldap:///o=x", 0, &tv, &res), LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_TIMEOUT);
  // The new connection binds first, then searches, then abandons.
  ASSERT_TRUE(fake.wait_for_requests(3));
  std::int64_t searched = -1;
  std::int64_t abandoned = -2;
  for (const auto& m : fake.requests()) {
    if (m.op_tag == ldap::kSearchRequest) searched = m.msgid;
    if (m.op_tag == ldap::kAbandonRequest) {
      ASSERT_TRUE(ldap::parse_abandon(m.view, &abandoned));
    }
  }
  EXPECT_EQ(abandoned, searched);
  ldap_unbind(ld);
}

}  // namespace
}  // namespace almanac_test
