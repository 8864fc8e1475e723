// Bind requests on the wire and the bind entry points' local checks.
#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "support/fake_server.h"

namespace {

using almanac_test::FakeServer;
namespace wire = almanac_test::ldap;

class Bind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.start()) << fake_.error();
    ld_ = ldap_init("127.0.0.1", fake_.port());
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ldap_unbind(ld_); }
  // The last bind request the server received.
  wire::BindView last_bind() {
    wire::BindView v;
    auto requests = fake_.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (wire::parse_bind(it->view, &v)) return v;
    }
    ADD_FAILURE() << "no bind request received";
    return v;
  }
  int error() { return ldap_get_lderrno(ld_, nullptr, nullptr); }

  FakeServer fake_;
  LDAP* ld_ = nullptr;
};

TEST_F(Bind, AnonymousSimpleBindSendsEmptyNameAndPassword) {
  ASSERT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
  wire::BindView v = last_bind();
  EXPECT_EQ(v.version, 3);
  EXPECT_EQ(v.name, "");
  EXPECT_TRUE(v.simple);
  EXPECT_EQ(v.password, "");
}

TEST_F(Bind, SimpleBindFormsCarryNameAndPassword) {
  ASSERT_EQ(ldap_bind_s(ld_, "cn=a,dc=x", "pw", LDAP_AUTH_SIMPLE), LDAP_SUCCESS);
  EXPECT_EQ(last_bind().name, "cn=a,dc=x");
  EXPECT_EQ(last_bind().password, "pw");
  struct berval cred = {3, const_cast<char*>("a\0b")};
  ASSERT_EQ(ldap_sasl_bind_s(ld_, "cn=b", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(last_bind().password, std::string("a\0b", 3)) << "binary passwords go through whole";
}

TEST_F(Bind, SaslBindWithEmptyCredentialsSendsTheMechanismAlone) {
  struct berval empty = {0, const_cast<char*>("")};
  int msgid = 0;
  ASSERT_EQ(ldap_sasl_bind(ld_, "", "EXTERNAL", &empty, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  ASSERT_TRUE(fake_.wait_for_requests(1));
  wire::BindView v = last_bind();
  EXPECT_FALSE(v.simple);
  EXPECT_EQ(v.mechanism, "EXTERNAL");
  // The raw operation holds the [3] choice with one string: no credentials.
  const almanac_test::Bytes op = fake_.requests()[0].view.op;
  EXPECT_EQ(op.back(), 'L');
}

TEST_F(Bind, Version2RefusesMechanismsWithoutTakingAMessageId) {
  int v2 = 2;
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v2), 0);
  int msgid = 0;
  EXPECT_EQ(ldap_sasl_bind(ld_, "", "PLAIN", nullptr, nullptr, nullptr, &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(error(), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ldap_sasl_bind_s(ld_, "", LDAP_SASL_SIMPLE, nullptr, nullptr, nullptr, nullptr),
            LDAP_NOT_SUPPORTED);
  // A simple bind through the SASL call is fine under version 2.
  ASSERT_EQ(ldap_sasl_bind(ld_, nullptr, LDAP_SASL_SIMPLE, nullptr, nullptr, nullptr, &msgid),
            LDAP_SUCCESS);
  EXPECT_EQ(msgid, 1) << "the refused bind did not advance the counter";
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_BIND);
  ldap_msgfree(res);
  EXPECT_EQ(last_bind().version, 2);
  EXPECT_TRUE(last_bind().simple);
}

TEST_F(Bind, LocalRefusals) {
  EXPECT_EQ(ldap_bind(ld_, "", "", LDAP_AUTH_SASL), -1);
  EXPECT_EQ(error(), LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_bind_s(ld_, "", "", LDAP_AUTH_SASL), LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_bind_s(nullptr, "", "", LDAP_AUTH_SASL), LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(ldap_sasl_bind(ld_, "", nullptr, nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_sasl_bind(nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_simple_bind(nullptr, "", ""), -1);
  EXPECT_EQ(ldap_simple_bind_s(nullptr, "", ""), LDAP_PARAM_ERROR);
  EXPECT_EQ(fake_.connections(), 0) << "nothing was sent";
}

// An interactive bind must never claim an identity that was not proven:
// under version 2 it is refused before anything is sent, and a server that
// reports success before the mechanism is complete (here at DIGEST-MD5's
// first round, which proves nothing) is not believed. Without SASL support
// both forms refuse.
TEST_F(Bind, InteractiveBindsNeverPretend) {
#ifdef ALMANAC_HAVE_SASL
  int version = LDAP_VERSION2;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld_, "", "DIGEST-MD5", nullptr, nullptr, 0, nullptr, nullptr),
      LDAP_NOT_SUPPORTED);
  EXPECT_EQ(fake_.connections(), 0);
  version = LDAP_VERSION3;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  LDAPControl** response = reinterpret_cast<LDAPControl**>(1);
  EXPECT_EQ(ldap_sasl_interactive_bind_ext_s(ld_, "", "DIGEST-MD5", nullptr, nullptr, 0, nullptr,
                                             nullptr, &response),
            LDAP_LOCAL_ERROR);
  EXPECT_EQ(error(), LDAP_LOCAL_ERROR);
  ldap_controls_free(response);
#elif defined(ALMANAC_HAVE_NATIVE_SASL)
  // The mechanisms that need Cyrus SASL are refused by name, before any
  // connection is made.
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld_, "", "DIGEST-MD5", nullptr, nullptr, 0, nullptr, nullptr),
      LDAP_AUTH_UNKNOWN);
  char* text = nullptr;
  ldap_get_lderrno(ld_, nullptr, &text);
  EXPECT_NE(std::string(text != nullptr ? text : "").find("DIGEST-MD5"), std::string::npos);
  LDAPControl** response = reinterpret_cast<LDAPControl**>(1);
  EXPECT_EQ(ldap_sasl_interactive_bind_ext_s(ld_, "", "GSSAPI", nullptr, nullptr, 0, nullptr,
                                             nullptr, &response),
            LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(fake_.connections(), 0);
#else
  EXPECT_EQ(
      ldap_sasl_interactive_bind_s(ld_, "", "DIGEST-MD5", nullptr, nullptr, 0, nullptr, nullptr),
      LDAP_NOT_SUPPORTED);
  EXPECT_EQ(error(), LDAP_NOT_SUPPORTED);
  LDAPControl** response = reinterpret_cast<LDAPControl**>(1);
  EXPECT_EQ(ldap_sasl_interactive_bind_ext_s(ld_, "", "GSSAPI", nullptr, nullptr, 0, nullptr,
                                             nullptr, &response),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(fake_.connections(), 0);
#endif
}

TEST_F(Bind, ServerSaslCredentialsAreHandedOut) {
  fake_.stop();
  FakeServer sasl(
      FakeServer::per_request([](almanac_test::FakeConnection& c, const wire::MessageView& m) {
        c.send(wire::bind_response_sasl(m.msgid, 14, "challenge"));
      }));
  ASSERT_TRUE(sasl.start());
  LDAP* ld = ldap_init("127.0.0.1", sasl.port());
  struct berval* creds = nullptr;
  struct berval in = {4, const_cast<char*>("resp")};
  EXPECT_EQ(ldap_sasl_bind_s(ld, "", "DIGEST-MD5", &in, nullptr, nullptr, &creds),
            LDAP_SASL_BIND_IN_PROGRESS);
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(std::string(creds->bv_val, creds->bv_len), "challenge");
  ber_bvfree(creds);
  ldap_unbind(ld);
}

}  // namespace

namespace {

// Whatever allocation fails, a bind that reports success was sent whole:
// the server saw the caller's name and password, never a shortened request
// that would bind anonymously.
TEST(BindAllocation, ASuccessfulBindAlwaysCarriedTheCredentials) {
  almanac_test::FakeServer fake;
  ASSERT_TRUE(fake.start());
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  long points = almanac_test::alloc_sweep([&](long n) {
    LDAP* ld = ldap_init("127.0.0.1", fake.port());
    if (ld == nullptr) return;
    int rc = ldap_simple_bind_s(ld, "cn=admin,dc=example,dc=com", "secret");
    if (rc == LDAP_SUCCESS) {
      // The bind of this handle is the one on the newest connection.
      wire::BindView v;
      bool found = false;
      for (const auto& r : fake.requests()) {
        if (r.connection == fake.connections() - 1 && wire::parse_bind(r.view, &v)) found = true;
      }
      EXPECT_TRUE(found) << "failing allocation " << n;
      EXPECT_EQ(v.name, "cn=admin,dc=example,dc=com") << "failing allocation " << n;
      EXPECT_EQ(v.password, "secret") << "failing allocation " << n;
    }
    // The error state keeps copies of the server's texts until the next
    // error is recorded; clear it so the sweep's block count is exact.
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(ld);
  });
  EXPECT_GT(points, 5);
}

}  // namespace
