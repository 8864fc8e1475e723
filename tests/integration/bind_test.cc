// Binds and ldap_result against a real slapd: anonymous and simple binds,
// wrong passwords with the server's answer in the error state, async binds
// collected one at a time, IPv6 host lists, a closed port, and a server
// that dies while requests wait.
#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

class SlapdBind : public SlapdTest<SlapdBind> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 5;
    return o;
  }

 protected:
  void SetUp() override {
    SlapdTest<SlapdBind>::SetUp();
    ld_ = ldap_init("127.0.0.1", server().port());
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }
  int error(std::string* text = nullptr, std::string* matched = nullptr) {
    char* t = nullptr;
    char* m = nullptr;
    int code = ldap_get_lderrno(ld_, &m, &t);
    if (text != nullptr) *text = t != nullptr ? t : "";
    if (matched != nullptr) *matched = m != nullptr ? m : "";
    return code;
  }
  LDAP* ld_ = nullptr;
};

TEST_F(SlapdBind, AnonymousAndSimpleBinds) {
  EXPECT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld_, server().admin_dn().c_str(), server().admin_password().c_str()),
            LDAP_SUCCESS);
  std::string user = person_dn(server().people(), 3);
  EXPECT_EQ(ldap_simple_bind_s(ld_, user.c_str(), person_password(3).c_str()), LDAP_SUCCESS);
  EXPECT_EQ(error(), LDAP_SUCCESS);
}

TEST_F(SlapdBind, WrongPasswordIsInvalidCredentialsWithTheServersAnswer) {
  std::string user = person_dn(server().people(), 3);
  EXPECT_EQ(ldap_simple_bind_s(ld_, user.c_str(), "not the password"), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(error(), LDAP_INVALID_CREDENTIALS);
  // A malformed name is refused by the server with its own text.
  std::string text;
  EXPECT_EQ(ldap_simple_bind_s(ld_, "this is not a DN", "x"), LDAP_INVALID_DN_SYNTAX);
  EXPECT_EQ(error(&text), LDAP_INVALID_DN_SYNTAX);
  EXPECT_EQ(text, "invalid DN");
  // A SASL mechanism the server lacks.
  struct berval* creds = nullptr;
  int rc = ldap_sasl_bind_s(ld_, "", "NO-SUCH-MECH", nullptr, nullptr, nullptr, &creds);
  EXPECT_EQ(rc, LDAP_AUTH_METHOD_NOT_SUPPORTED);
  EXPECT_EQ(creds, nullptr);
}

TEST_F(SlapdBind, AsyncBindsAreCollectedOneAtATime) {
  std::string user = person_dn(server().people(), 1);
  int good = ldap_simple_bind(ld_, user.c_str(), person_password(1).c_str());
  ASSERT_GT(good, 0);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  ASSERT_EQ(ldap_result(ld_, good, 0, &tv, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), good);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);

  int bad = ldap_simple_bind(ld_, user.c_str(), "wrong");
  ASSERT_GT(bad, good);
  ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, 0, &tv, &res), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgid(res), bad);
  int code = -1;
  EXPECT_EQ(ldap_parse_result(ld_, res, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_INVALID_CREDENTIALS);

  // Nothing is outstanding now: a specific ID is unknown, and a wait for
  // any response with nothing to wait for ends at once.
  EXPECT_EQ(ldap_result(ld_, bad, 0, &tv, &res), -1);
  std::string text;
  EXPECT_EQ(error(&text), LDAP_PARAM_ERROR);
  EXPECT_EQ(text, "unknown message id");
  struct timeval zero = {0, 0};
  EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, 0, &zero, &res), 0);
  EXPECT_EQ(error(), LDAP_TIMEOUT);
}

TEST_F(SlapdBind, OpenConnectsOverIpv6AndHostLists) {
  if (!server().has_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  LDAP* ld = ldap_open(server().host6().c_str(), 389);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind(ld);
  std::string list = "[::1]:" + std::to_string(free_port()) + " " + server().host();
  ld = ldap_open(list.c_str(), 389);
  ASSERT_NE(ld, nullptr) << "the second host of the list answers";
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind(ld);
}

TEST(SlapdEngine, ClosedPortIsAConnectError) {
  LDAP* ld = ldap_init("127.0.0.1", free_port());
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  EXPECT_EQ(ldap_simple_bind(ld, nullptr, nullptr), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  ldap_unbind(ld);
}

TEST(SlapdEngine, ServerKilledWhileRequestsWaitLosesThemAll) {
  std::string why;
  if (!slapd_available(&why)) GTEST_SKIP() << why;
  SlapdServer s;
  ASSERT_TRUE(s.start()) << s.error();
  LDAP* ld = ldap_init(s.host().c_str(), 0);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  s.kill_hard();
  // The writes may still be accepted by the kernel; the reads then find
  // the stream closed. Either way every request on it is lost.
  int a = ldap_simple_bind(ld, nullptr, nullptr);
  int b = ldap_simple_bind(ld, nullptr, nullptr);
  LDAPMessage* res = nullptr;
  for (int id : {b, a}) {
    if (id < 0) {
      EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
      continue;
    }
    struct timeval tv = {10, 0};
    EXPECT_EQ(ldap_result(ld, id, 1, &tv, &res), -1);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
  }
  // The handle is still sound: unbinding frees everything (the sanitizer
  // build checks that nothing leaks).
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

}  // namespace
}  // namespace almanac_test
