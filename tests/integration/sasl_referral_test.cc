// Referral connections of a handle bound with SASL, across two real
// servers: A refers ou=remote to B's people. Without a rebind callback the
// referral is followed anonymously; a callback that answers LDAP_AUTH_SASL
// has B bound as A was, DIGEST-MD5 security layer included.
#ifdef ALMANAC_HAVE_SASL

#include <gtest/gtest.h>
#include <sasl/sasl.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ldap.h"
#include "sasl_answers.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::SlapdServer;
using almanac_test::start_all;

const std::string kSuffix = "dc=example,dc=com";
constexpr long kPeople = 2000;

using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

int LDAP_CALLBACK rebind_sasl(LDAP*, char** dn, char** password, int* method, int freeit,
                              void* calls) {
  if (freeit == 0) {
    ++*static_cast<int*>(calls);
    *dn = nullptr;
    *password = nullptr;
    *method = LDAP_AUTH_SASL;
  }
  return LDAP_SUCCESS;
}

class SaslReferralTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    almanac_test::SlapdOptions o;
    o.ipv6 = false;
    o.people.count = kPeople;
    o.sasl.enabled = true;
    o.log_level = "stats";
    b_ = new SlapdServer(o);
    o.people.count = 20;
    a_ = new SlapdServer(o);
    a_->options().ldif =
        almanac_test::referral_ldif("ou=remote," + kSuffix, b_->url() + "/ou=people," + kSuffix);
    start_all({b_, a_}, &error_);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(error_.empty()) << "slapd could not start: " << error_; }

  // A handle on A bound with DIGEST-MD5 and a confidentiality layer as
  // person who.
  static LDAP* bound_on_a(long who, Answers* a) {
    LDAP* ld = ldap_init(a_->host().c_str(), 0);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=56"), LDAP_SUCCESS);
    a->authcid = almanac_test::person_uid(who);
    a->password = almanac_test::person_password(who);
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, 0, answer, a),
              LDAP_SUCCESS);
    return ld;
  }

  // Searches B's people through A's referral: the result code, the number
  // of entries, and how many of them showed a password (only the bound
  // person's own is readable).
  struct Outcome {
    int rc = -1;
    int entries = 0;
    int passwords = 0;
  };
  static Outcome search_remote(LDAP* ld) {
    Outcome o;
    LDAPMessage* res = nullptr;
    timeval tv{60, 0};
    o.rc = ldap_search_ext_s(ld, ("ou=remote," + kSuffix).c_str(), LDAP_SCOPE_SUBTREE,
                             "(objectClass=inetOrgPerson)", nullptr, 0, nullptr, nullptr, &tv, 0,
                             &res);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      ++o.entries;
      char** v = ldap_get_values(ld, e, "userPassword");
      if (v != nullptr && v[0] != nullptr) ++o.passwords;
      ldap_value_free(v);
    }
    ldap_msgfree(res);
    return o;
  }

  // B's log lines that record a DIGEST-MD5 bind with a layer.
  static int layered_binds_on_b() {
    std::ifstream in(b_->log_path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("mech=DIGEST-MD5") != std::string::npos &&
          line.find("bind_ssf=0") == std::string::npos)
        ++n;
    }
    return n;
  }

  static SlapdServer* a_;
  static SlapdServer* b_;
  static std::string error_;
};

SlapdServer* SaslReferralTest::a_ = nullptr;
SlapdServer* SaslReferralTest::b_ = nullptr;
std::string SaslReferralTest::error_;

TEST_F(SaslReferralTest, WithoutACallbackTheReferralIsFollowedAnonymously) {
  Answers a;
  LDAP* ld = bound_on_a(3, &a);
  int before = layered_binds_on_b();
  Outcome o = search_remote(ld);
  EXPECT_EQ(o.rc, LDAP_SUCCESS);
  EXPECT_EQ(o.entries, kPeople);
  EXPECT_EQ(o.passwords, 0);
  EXPECT_EQ(a.calls, 1);  // the procedure was not asked again
  EXPECT_EQ(layered_binds_on_b(), before);
  ldap_unbind(ld);
}

TEST_F(SaslReferralTest, ACallbackAnsweringSaslBindsTheNewConnectionTheSameWay) {
  Answers a;
  LDAP* ld = bound_on_a(3, &a);
  ASSERT_EQ(a.calls, 1);
  int rebinds = 0;
  ldap_set_rebind_proc(ld, rebind_sasl, &rebinds);
  int before = layered_binds_on_b();
  Outcome o = search_remote(ld);
  EXPECT_EQ(o.rc, LDAP_SUCCESS);
  EXPECT_EQ(o.entries, kPeople);  // many layer frames from B
  EXPECT_EQ(o.passwords, 1);      // bound on B as person 3
  EXPECT_EQ(rebinds, 1);
  EXPECT_GE(a.calls, 2);  // the same procedure answered B's mechanism
  EXPECT_EQ(layered_binds_on_b(), before + 1);
  // The handle's own connection and its results are unchanged.
  unsigned ssf = 0;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf), LDAP_SUCCESS);
  EXPECT_GE(ssf, 56u);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld, kSuffix.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(SaslReferralTest, AskingForSaslWithoutASaslBindFollowsNothing) {
  LDAP* ld = ldap_init(a_->host().c_str(), 0);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int rebinds = 0;
  ldap_set_rebind_proc(ld, rebind_sasl, &rebinds);
  Outcome o = search_remote(ld);
  EXPECT_EQ(rebinds, 1);
  EXPECT_EQ(o.entries, 0);
  EXPECT_EQ(o.rc, LDAP_AUTH_UNKNOWN);
  ldap_unbind(ld);
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL
