// SASL binds over TLS against a real slapd: the session's strength and the
// client certificate are handed to the mechanisms, so EXTERNAL binds as the
// identity the server maps from the certificate and PLAIN, which the
// default security properties keep off clear connections, works over
// ldaps and StartTLS.
#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>

#include <cstring>
#include <string>

#include "support/handle_queries.h"
#include "support/handles.h"
#include "sasl_answers.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::error_text;
using almanac_test::whoami;
using almanac_test::finish_handle;

using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

// The client certificate's subject (CN=alice, O=Test) is mapped to person
// 1; the server asks for a certificate and checks it when one comes.
class SaslTlsTest : public almanac_test::SlapdTest<SaslTlsTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.ipv6 = false;
    o.people.count = 20;
    o.sasl.enabled = true;
    o.tls.enabled = true;
    o.tls.verify_client = "try";
    o.global_config.push_back("authz-regexp \"^cn=alice,o=test$\" \"uid=" +
                              almanac_test::person_uid(1) + ",ou=people," + o.suffix + "\"");
    return o;
  }

  enum class Transport { kLdaps, kStartTls, kClear };

  // A version-3 handle trusting the test CA, over the transport asked
  // for, presenting the client certificate when asked.
  LDAP* handle(Transport t, bool with_certificate) {
    bool ldaps = t == Transport::kLdaps;
    LDAP* ld = ldap_init("127.0.0.1", ldaps ? server().tls_port() : server().port());
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    std::string pki = server().pki_dir();
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, (pki + "/ca.crt").c_str());
    if (with_certificate) {
      ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, (pki + "/client.crt").c_str());
      ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, (pki + "/client.key").c_str());
    }
    if (ldaps) ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    if (t == Transport::kStartTls) {
      EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    }
    return ld;
  }

  std::string person_dn(long i) { return almanac_test::person_dn(server().people(), i); }
};

const char* name_of(SaslTlsTest::Transport t) {
  switch (t) {
    case SaslTlsTest::Transport::kLdaps:
      return "ldaps";
    case SaslTlsTest::Transport::kStartTls:
      return "StartTLS";
    default:
      return "clear";
  }
}

TEST_F(SaslTlsTest, ExternalBindsAsTheIdentityMappedFromTheClientCertificate) {
  for (Transport t : {Transport::kLdaps, Transport::kStartTls}) {
    SCOPED_TRACE(name_of(t));
    LDAP* ld = handle(t, true);
    EXPECT_EQ(whoami(ld), "");  // anonymous so far
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + person_dn(1));
    finish_handle(ld);
  }
  // Without a certificate there is no identity to stand for.
  LDAP* ld = handle(Transport::kLdaps, false);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                         LDAP_SASL_QUIET, nullptr, nullptr),
            LDAP_AUTH_UNKNOWN);
  EXPECT_EQ(whoami(ld), "");
  finish_handle(ld);
}

TEST_F(SaslTlsTest, PlainWorksOverTlsAndStaysOffClearConnections) {
  for (Transport t : {Transport::kLdaps, Transport::kStartTls}) {
    SCOPED_TRACE(name_of(t));
    LDAP* ld = handle(t, false);
    Answers a{almanac_test::person_uid(4), almanac_test::person_password(4), "", 0};
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + person_dn(4));
    a.password = "not-the-password";
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(error_text(ld).find("SASL"), std::string::npos) << error_text(ld);
    finish_handle(ld);
  }
  // In the clear the default properties (noplain) rule PLAIN out before
  // the password leaves.
  LDAP* ld = handle(Transport::kClear, false);
  Answers a{almanac_test::person_uid(4), almanac_test::person_password(4), "", 0};
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
            LDAP_AUTH_UNKNOWN);
  // Over TLS a minimum strength is met by the session itself.
  finish_handle(ld);
  ld = handle(Transport::kStartTls, false);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "minssf=128"), LDAP_SUCCESS);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
            LDAP_SUCCESS)
      << error_text(ld);
  EXPECT_EQ(whoami(ld), "dn:" + person_dn(4));
  finish_handle(ld);
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL
