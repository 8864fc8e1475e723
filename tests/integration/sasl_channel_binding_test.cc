// TLS channel binding for SASL binds against slapd with sasl-cbinding set
// and a Kerberos realm on loopback: the -PLUS SCRAM forms and GSSAPI carry
// the binding over StartTLS and ldaps; without TLS or a binding type a
// -PLUS mechanism fails here; a binding type the server does not use fails
// with the server's text; and through a relay that terminates TLS with
// another certificate the client trusts, the bound exchanges fail while a
// plain SCRAM bind goes through, which is what binding protects against.
#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sasl_answers.h"
#include "support/handle_queries.h"
#include "support/handles.h"
#include "support/kerberos_suite.h"
#include "support/krb5_realm.h"
#include "support/slapd_fixture.h"
#include "support/tls_relay.h"
#include "tool_runner.h"

namespace {

using almanac_test::error_text;
using almanac_test::mechanism_of;
using almanac_test::whoami;
using almanac_test::finish_handle;
using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

bool ends_with_plus(const std::string& mech) {
  return mech.size() > 5 && mech.compare(mech.size() - 5, 5, "-PLUS") == 0;
}

enum class Transport { kStartTls, kLdaps, kClear };

const char* name_of(Transport t) {
  return t == Transport::kStartTls ? "StartTLS" : t == Transport::kLdaps ? "ldaps" : "clear";
}

const char* binding_name(int type) {
  return type == LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE     ? "tls-unique"
         : type == LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT ? "tls-endpoint"
                                                          : "none";
}

// One realm and two servers sharing a PKI: one checks tls-endpoint
// bindings, the other tls-unique. Person i is also the Kerberos principal
// person_uid(i) with the entry's password.
class SaslChannelBindingTest : public almanac_test::KerberosSuite<SaslChannelBindingTest> {
 public:
  static void SetUpTestSuite() {
    if (!start_realm({1L, 2L})) return;
    for (const char* type : {"tls-endpoint", "tls-unique"}) {
      almanac_test::SlapdOptions o;
      o.ipv6 = false;
      o.people.count = 10;
      serve_realm(&o);
      o.sasl.cbinding = type;
      o.tls.enabled = true;
      if (endpoint_ != nullptr) o.tls.pki_dir = endpoint_->pki_dir();
      auto* s = new almanac_test::SlapdServer(o);
      (endpoint_ == nullptr ? endpoint_ : unique_) = s;
      if (!s->start()) {
        fail_suite("slapd could not start: " + s->error());
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    delete unique_;
    endpoint_ = unique_ = nullptr;
    KerberosSuite::TearDownTestSuite();
  }

 protected:
  static almanac_test::SlapdServer& endpoint() { return *endpoint_; }
  static almanac_test::SlapdServer& unique() { return *unique_; }
  std::string dn(long i) { return "dn:" + almanac_test::person_dn(endpoint().people(), i); }
  Answers person(long i) { return almanac_test::person_answers(i); }

  // A version-3 handle on host:port of server s (ldaps port for kLdaps)
  // trusting the test CA, with the binding type set; tls12 keeps TLS at
  // 1.2 (tls-unique has no value under 1.3). Null after a failed StartTLS.
  LDAP* handle(almanac_test::SlapdServer& s, Transport t, int binding, bool tls12 = false,
               const char* host = "127.0.0.1", int port = 0) {
    if (port == 0) port = t == Transport::kLdaps ? s.tls_port() : s.port();
    LDAP* ld = ldap_init(host, port);
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, (s.pki_dir() + "/ca.crt").c_str());
    if (tls12) {
      int max = LDAP_X_TLS_PROTOCOL_TLS1_2;
      EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &max), LDAP_SUCCESS);
    }
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &binding), LDAP_SUCCESS);
    if (t == Transport::kLdaps) ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    if (t == Transport::kStartTls) {
      int rc = ldap_start_tls_s(ld, nullptr, nullptr);
      EXPECT_EQ(rc, LDAP_SUCCESS) << error_text(ld);
      if (rc != LDAP_SUCCESS) {
        finish_handle(ld);
        return nullptr;
      }
    }
    return ld;
  }

  // An interactive bind with mechanism (null: chosen), answering as
  // person i.
  int bind(LDAP* ld, const char* mechanism, long i) {
    Answers a = person(i);
    return ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, nullptr, nullptr, 0, answer, &a);
  }

 private:
  static inline almanac_test::SlapdServer* endpoint_ = nullptr;
  static inline almanac_test::SlapdServer* unique_ = nullptr;
};

TEST_F(SaslChannelBindingTest, OptionsDefaultToNoBindingAndNoLookup) {
  LDAP* ld = ldap_init("127.0.0.1", endpoint().port());
  int value = -1;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, &value), LDAP_SUCCESS);
  EXPECT_EQ(value, LDAP_OPT_X_SASL_CBINDING_NONE);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_NOCANON, &value), LDAP_SUCCESS);
  EXPECT_EQ(value, 1);
  int bad = 3;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &bad), -1);
  int endpoint_type = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &endpoint_type), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, &value), LDAP_SUCCESS);
  EXPECT_EQ(value, LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_OFF), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_NOCANON, &value), LDAP_SUCCESS);
  EXPECT_EQ(value, 0);
  finish_handle(ld);
}

TEST_F(SaslChannelBindingTest, PlusMechanismsAndGssapiBindWithTheServersBindingType) {
  ASSERT_TRUE(kinit(1));
  struct Case {
    almanac_test::SlapdServer* server;
    int binding;
    bool tls12;
  };
  for (const Case& c : {Case{&endpoint(), LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, false},
                        Case{&unique(), LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, true}}) {
    for (Transport t : {Transport::kStartTls, Transport::kLdaps}) {
      for (const char* mech : {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS", "GSSAPI"}) {
        SCOPED_TRACE(std::string(binding_name(c.binding)) + " " + name_of(t) + " " + mech);
        LDAP* ld = handle(*c.server, t, c.binding, c.tls12);
        if (ld == nullptr) continue;
        ASSERT_EQ(bind(ld, mech, 2), LDAP_SUCCESS) << error_text(ld);
        EXPECT_EQ(mechanism_of(ld), mech);
        // GSSAPI with the ticket of person 1, SCRAM with person 2's password.
        EXPECT_EQ(whoami(ld), dn(std::string(mech) == "GSSAPI" ? 1 : 2));
        finish_handle(ld);
      }
    }
  }
}

TEST_F(SaslChannelBindingTest, WithABindingTheChoiceFromTheServersListPrefersAPlusMechanism) {
  // Without a ticket a SCRAM -PLUS form; with one a Kerberos -PLUS form.
  for (bool ticket : {false, true}) {
    SCOPED_TRACE(ticket ? "ticket" : "no ticket");
    if (ticket) {
      ASSERT_TRUE(kinit(1));
    }
    LDAP* ld = handle(endpoint(), Transport::kStartTls, LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT);
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(bind(ld, nullptr, 2), LDAP_SUCCESS) << error_text(ld);
    std::string mech = mechanism_of(ld);
    EXPECT_TRUE(ends_with_plus(mech)) << mech;
    EXPECT_EQ(mech.rfind(ticket ? "GS" : "SCRAM-", 0), 0u) << mech;
    EXPECT_EQ(whoami(ld), dn(ticket ? 1 : 2));
    finish_handle(ld);
  }
  // Without a binding type the same list gives a mechanism without one.
  LDAP* ld = handle(endpoint(), Transport::kStartTls, LDAP_OPT_X_SASL_CBINDING_NONE);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(bind(ld, nullptr, 2), LDAP_SUCCESS) << error_text(ld);
  EXPECT_FALSE(ends_with_plus(mechanism_of(ld))) << mechanism_of(ld);
  finish_handle(ld);
}

TEST_F(SaslChannelBindingTest, APlusMechanismWithoutABindingFailsHereSayingWhy) {
  struct Case {
    Transport transport;
    int binding;
    bool tls12;
    const char* why;
  };
  for (const Case& c :
       {Case{Transport::kClear, LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, false, "needs TLS"},
        Case{Transport::kStartTls, LDAP_OPT_X_SASL_CBINDING_NONE, false,
             "LDAP_OPT_X_SASL_CBINDING"},
        Case{Transport::kLdaps, LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, false, "TLS 1.3"}}) {
    SCOPED_TRACE(std::string(name_of(c.transport)) + " " + binding_name(c.binding));
    LDAP* ld = handle(unique(), c.transport, c.binding, c.tls12);
    ASSERT_NE(ld, nullptr);
    Answers a = person(2);
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256-PLUS", nullptr, nullptr, 0,
                                           answer, &a),
              LDAP_AUTH_UNKNOWN);
    std::string text = error_text(ld);
    EXPECT_NE(text.find("SCRAM-SHA-256-PLUS needs TLS channel binding"), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(a.calls, 0);  // nothing was asked, nothing sent
    // The connection stays usable.
    EXPECT_EQ(whoami(ld), "");
    finish_handle(ld);
  }
}

TEST_F(SaslChannelBindingTest, ABindingTypeTheServerDoesNotUseFailsWithTheServersText) {
  // tls-unique against the server that checks tls-endpoint (TLS 1.2, so
  // that tls-unique has a value).
  ASSERT_TRUE(kinit(1));
  struct Case {
    const char* mech;
    int code;
    const char* text;
  };
  for (const Case& c : {Case{"SCRAM-SHA-256-PLUS", LDAP_OTHER, "channel bindings"},
                        Case{"GSSAPI", LDAP_INVALID_CREDENTIALS, "gss_accept_sec_context"}}) {
    SCOPED_TRACE(c.mech);
    LDAP* ld = handle(endpoint(), Transport::kStartTls, LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, true);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(bind(ld, c.mech, 2), c.code) << error_text(ld);
    EXPECT_NE(error_text(ld).find(c.text), std::string::npos) << error_text(ld);
    EXPECT_EQ(whoami(ld), "");
    finish_handle(ld);
  }
}

TEST_F(SaslChannelBindingTest, ThroughATlsRelayBoundBindsFailAndAPlainScramBindGoesThrough) {
  // The relay shows another certificate of the test CA (valid for
  // "localhost") and opens its own TLS to the server's ldaps port.
  almanac_test::TlsRelay relay(endpoint().pki_dir() + "/server-noip", endpoint().tls_port());
  ASSERT_TRUE(relay.start()) << relay.error();
  ASSERT_TRUE(kinit(1));
  struct Case {
    const char* mech;
    int binding;
    bool tls12;
    bool binds;
  };
  for (const Case& c :
       {Case{"SCRAM-SHA-256-PLUS", LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, false, false},
        Case{"GSSAPI", LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, false, false},
        Case{"SCRAM-SHA-256", LDAP_OPT_X_SASL_CBINDING_NONE, false, true},
        Case{"GSSAPI", LDAP_OPT_X_SASL_CBINDING_NONE, false, true}}) {
    SCOPED_TRACE(std::string(c.mech) + " " + binding_name(c.binding));
    LDAP* ld = handle(endpoint(), Transport::kLdaps, c.binding, c.tls12, "localhost", relay.port());
    int rc = bind(ld, c.mech, 2);
    if (c.binds) {
      EXPECT_EQ(rc, LDAP_SUCCESS) << error_text(ld);
      EXPECT_EQ(whoami(ld), dn(std::string(c.mech) == "GSSAPI" ? 1 : 2));
    } else {
      EXPECT_NE(rc, LDAP_SUCCESS);
      EXPECT_TRUE(rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_OTHER) << rc << " " << error_text(ld);
      EXPECT_EQ(whoami(ld), "");
    }
    finish_handle(ld);
  }
  EXPECT_GE(relay.relayed(), 4);
}

TEST_F(SaslChannelBindingTest, ToolsTakeTheBindingTypeAsLdapUtilsSpellIt) {
  ASSERT_TRUE(kinit(1));
  std::string ca = endpoint().pki_dir() + "/ca.crt";
  std::string url = "ldap://127.0.0.1:" + std::to_string(endpoint().port());
  for (const char* setting : {"SASL_CBINDING=tls-endpoint", "sasl_cbinding=TLS-Endpoint"}) {
    SCOPED_TRACE(setting);
    almanac_test::ToolRun r = almanac_test::run_tool(
        "almanac-whoami", {"-H", url, "-ZZ", "-C", ca, "-Y", "GSSAPI", "-N", "-o", setting},
        realm().dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dn(1) + "\n");
  }
  // -PLUS without TLS: the tool reports the library's reason.
  almanac_test::ToolRun r = almanac_test::run_tool("almanac-whoami",
                             {"-H", url, "-Y", "SCRAM-SHA-256-PLUS", "-U", "x", "-w", "y", "-o",
                              "SASL_CBINDING=tls-endpoint"},
                             realm().dir());
  EXPECT_EQ(r.status, LDAP_AUTH_UNKNOWN) << r.err;
  EXPECT_NE(r.err.find("needs TLS channel binding"), std::string::npos) << r.err;
  // A type the tools do not know is a usage error.
  r = almanac_test::run_tool("almanac-whoami", {"-H", url, "-o", "SASL_CBINDING=tls-exporter"},
                             realm().dir());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("none, tls-unique or tls-endpoint"), std::string::npos) << r.err;
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL
