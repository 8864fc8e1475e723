// TLS on SChannel and SASL on the library's own mechanisms, under Wine
// against the Linux servers windows_servers starts (see servers.cc):
// ldaps and StartTLS read what the clear connection reads; certificates
// that must be refused are, with their reason, and "never" still
// connects; SCRAM, PLAIN and EXTERNAL bind as the server's users; the
// mechanisms that need Cyrus SASL are refused by name.

#include <gtest/gtest.h>
#include <sasl/sasl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "integration/sasl_answers.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/handle_queries.h"
#include "support/ldif_gen.h"

namespace {

constexpr long kPeopleA = 10000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A Linux path as Wine's programs open it.
std::string windows_path(const std::string& path) {
  return !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

using almanac_test::error_text;
using almanac_test::whoami;

using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

enum class Transport { kLdaps, kStartTls, kClear };

class WindowsSecure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("ALMANAC_WIN_A_TLS_PORT").empty())
        << "run through windows_servers, which starts the servers";
  }
  static int port(const char* name) { return std::atoi(env(name).c_str()); }
  static std::string pki(const char* file) { return windows_path(env("ALMANAC_WIN_PKI") + "/" + file); }
  static std::string base() { return env("ALMANAC_WIN_BASE"); }
  static almanac_test::PeopleSet people() {
    almanac_test::PeopleSet p;
    p.suffix = base();
    p.count = kPeopleA;
    return p;
  }

  // A version-3 handle on host:port trusting the test CA, secure from the
  // connect when ldaps.
  static LDAP* handle(const char* host, int p, bool ldaps, bool with_certificate = false) {
    LDAP* ld = ldap_init(host, p);
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, pki("ca.crt").c_str());
    if (with_certificate) {
      ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, pki("client-rsa.crt").c_str());
      ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, pki("client-rsa.key").c_str());
    }
    if (ldaps) ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    return ld;
  }
  static LDAP* server_a(Transport t, bool with_certificate = false) {
    const bool ldaps = t == Transport::kLdaps;
    LDAP* ld = handle("127.0.0.1", port(ldaps ? "ALMANAC_WIN_A_TLS_PORT" : "ALMANAC_WIN_A_PORT"),
                      ldaps, with_certificate);
    if (t == Transport::kStartTls) {
      EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    }
    return ld;
  }
  static std::string person_dn(long i) { return almanac_test::person_dn(people(), i); }
};

// The DNs of every person, one string, read with ldap_search_s.
std::string all_people(LDAP* ld, long* count) {
  const char* attrs[] = {"uid", nullptr};
  LDAPMessage* res = nullptr;
  std::string base = "ou=people," + env("ALMANAC_WIN_BASE");
  int rc = ldap_search_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                         const_cast<char**>(attrs), 0, &res);
  std::string dns;
  *count = 0;
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return "error " + std::to_string(rc) + ": " + error_text(ld);
  }
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    dns += dn != nullptr ? dn : "?";
    dns += '\n';
    ldap_memfree(dn);
    ++*count;
  }
  ldap_msgfree(res);
  return dns;
}

TEST_F(WindowsSecure, LdapsAndStartTlsReadWhatTheClearConnectionReads) {
  LDAP* clear = server_a(Transport::kClear);
  long clear_count = 0;
  const std::string want = all_people(clear, &clear_count);
  ASSERT_EQ(clear_count, kPeopleA) << want.substr(0, 200);
  ldap_unbind(clear);
  for (Transport t : {Transport::kLdaps, Transport::kStartTls}) {
    SCOPED_TRACE(t == Transport::kLdaps ? "ldaps" : "StartTLS");
    LDAP* ld = server_a(t);
    long count = 0;
    EXPECT_EQ(all_people(ld, &count), want);
    EXPECT_EQ(count, kPeopleA);
    int encrypted = 0;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted), LDAP_SUCCESS);
    EXPECT_EQ(encrypted, 1);
    char* protocol = nullptr;
    char* cipher = nullptr;
    char* subject = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_NAME, &protocol), LDAP_SUCCESS);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_CIPHER_NAME, &cipher), LDAP_SUCCESS);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PEER_SUBJECT, &subject), LDAP_SUCCESS);
    // TLS 1.2 is the highest this Wine offers; elsewhere it may be 1.3.
    EXPECT_EQ(std::string(protocol != nullptr ? protocol : "").rfind("TLSv1.", 0), 0u);
    EXPECT_NE(cipher, nullptr);
    EXPECT_NE(std::string(subject != nullptr ? subject : "").find("CN=localhost"),
              std::string::npos)
        << (subject != nullptr ? subject : "(none)");
    ldap_memfree(protocol);
    ldap_memfree(cipher);
    ldap_memfree(subject);
    berval cert{0, nullptr};
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &cert), LDAP_SUCCESS);
    EXPECT_GT(cert.bv_len, 100u);
    ber_memfree(cert.bv_val);
    // Read-only: the session's facts cannot be set.
    EXPECT_NE(ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_NAME, "TLSv1.0"), LDAP_SUCCESS);
    ldap_unbind(ld);
  }
}

struct Refusal {
  const char* name;
  const char* port;
  const char* host;
  const char* reason;
};

TEST_F(WindowsSecure, BadCertificatesAreRefusedWithTheirReasonAndNeverStillConnects) {
  const Refusal cases[] = {
      {"unknown CA", "ALMANAC_WIN_UNKNOWNCA_PORT", "127.0.0.1",
       "certificate verify failed: unable to get local issuer certificate"},
      {"another name", "ALMANAC_WIN_WRONGHOST_PORT", "localhost",
       "certificate verify failed: hostname mismatch"},
      {"no such address", "ALMANAC_WIN_WRONGHOST_PORT", "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"expired", "ALMANAC_WIN_EXPIRED_PORT", "127.0.0.1",
       "certificate verify failed: certificate has expired"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    LDAP* ld = handle(c.host, port(c.port), true);
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
    EXPECT_EQ(error_text(ld), c.reason);
    ldap_unbind(ld);
    ld = handle(c.host, port(c.port), true);
    int never = LDAP_OPT_X_TLS_NEVER;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << error_text(ld);
    ldap_unbind(ld);
  }
  // The right certificate under its name and its address.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    LDAP* ld = handle(host, port("ALMANAC_WIN_A_TLS_PORT"), true);
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << host << ": " << error_text(ld);
    ldap_unbind(ld);
  }
  // Without a CA file the test CA is unknown to the system's store.
  LDAP* ld = ldap_init("127.0.0.1", port("ALMANAC_WIN_A_TLS_PORT"));
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(error_text(ld).rfind("certificate verify failed: ", 0), 0u) << error_text(ld);
  ldap_unbind(ld);
}

TEST_F(WindowsSecure, StartTlsRefusalClosesTheConnectionInsteadOfStayingClear) {
  // A minimum above what this Wine offers; a CA that did not sign the
  // server's certificate.
  LDAP* ld = handle("127.0.0.1", port("ALMANAC_WIN_A_PORT"), false);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, pki("rogue-ca.crt").c_str());
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  EXPECT_EQ(error_text(ld).rfind("certificate verify failed: ", 0), 0u) << error_text(ld);
  int encrypted = 1;
  ldap_get_option(ld, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted);
  EXPECT_EQ(encrypted, 0);
  LDAPMessage* res = nullptr;
  EXPECT_NE(ldap_search_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(WindowsSecure, MinimumProtocolAboveTheServersIsRefused) {
  LDAP* ld = handle("127.0.0.1", port("ALMANAC_WIN_A_TLS_PORT"), true);
  int v13 = LDAP_X_TLS_PROTOCOL_TLS1_3;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &v13), LDAP_SUCCESS);
  // Under this Wine TLS 1.3 is not offered at all; elsewhere the server
  // (kept at 1.2 or not) decides. Either way nothing below 1.3 is used.
  int rc = ldap_simple_bind_s(ld, "", "");
  if (rc == LDAP_SUCCESS) {
    char* protocol = nullptr;
    ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_NAME, &protocol);
    EXPECT_STREQ(protocol, "TLSv1.3");
    ldap_memfree(protocol);
  } else {
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
    EXPECT_EQ(error_text(ld).rfind("TLS", 0), 0u) << error_text(ld);
  }
  ldap_unbind(ld);
}

TEST_F(WindowsSecure, AServerThatNeverAnswersTheHandshakeTimesOut) {
  LDAP* ld = handle("127.0.0.1", port("ALMANAC_WIN_SILENT_PORT"), true);
  timeval tv{1, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(error_text(ld), "TLS handshake timed out");
  ldap_unbind(ld);
}

// A server cut in the middle of the handshake gives 91, and one cut in
// the middle of a TLS record while a search streams in gives 81: both as
// soon as the cut arrives, well within the time-out.
TEST_F(WindowsSecure, AServerCutMidHandshakeOrMidRecordEndsPromptly) {
  timeval tv{10, 0};
  {
    LDAP* ld = handle("127.0.0.1", port("ALMANAC_WIN_CUT_HANDSHAKE_PORT"), true);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR) << error_text(ld);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ldap_unbind(ld);
  }
  {
    LDAP* ld = handle("127.0.0.1", port("ALMANAC_WIN_CUT_RECORD_PORT"), true);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    const auto start = std::chrono::steady_clock::now();
    long count = 0;
    const std::string got = all_people(ld, &count);
    EXPECT_EQ(got.rfind("error 81", 0), 0u) << got.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ldap_unbind(ld);
  }
}

TEST_F(WindowsSecure, ScramBindsAsTheServersUserAndRefusesAWrongPassword) {
  for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    for (Transport t : {Transport::kClear, Transport::kLdaps}) {
      SCOPED_TRACE(std::string(mechanism) + (t == Transport::kLdaps ? " ldaps" : " clear"));
      LDAP* ld = server_a(t);
      Answers a = almanac_test::person_answers(3);
      ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, nullptr, nullptr, 0, answer,
                                             &a),
                LDAP_SUCCESS)
          << error_text(ld);
      EXPECT_EQ(whoami(ld), "dn:" + person_dn(3));
      char* mech = nullptr;
      ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &mech);
      EXPECT_STREQ(mech, mechanism);
      ldap_memfree(mech);
      a.password = "not-the-password";
      EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, nullptr, nullptr, 0, answer,
                                             &a),
                LDAP_INVALID_CREDENTIALS);
      EXPECT_NE(error_text(ld).find("SASL"), std::string::npos) << error_text(ld);
      ldap_unbind(ld);
    }
  }
}

TEST_F(WindowsSecure, PlainNeedsTlsUnlessThePropertiesAreLowered) {
  for (Transport t : {Transport::kLdaps, Transport::kStartTls}) {
    LDAP* ld = server_a(t);
    Answers a = almanac_test::person_answers(4);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + person_dn(4));
    ldap_unbind(ld);
  }
  LDAP* ld = server_a(Transport::kClear);
  Answers a = almanac_test::person_answers(4);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
            LDAP_AUTH_UNKNOWN);
  EXPECT_NE(error_text(ld).find("noplain"), std::string::npos) << error_text(ld);
  // Lowered, the password goes out, and the test server's own policy
  // (noplain on clear connections) refuses it.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "none"), LDAP_SUCCESS);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, 0, answer, &a),
            LDAP_INAPPROPRIATE_AUTH)
      << error_text(ld);
  EXPECT_NE(error_text(ld).find("SASL"), std::string::npos) << error_text(ld);
  ldap_unbind(ld);
}

TEST_F(WindowsSecure, ExternalBindsAsTheIdentityOfTheClientCertificate) {
  for (Transport t : {Transport::kLdaps, Transport::kStartTls}) {
    SCOPED_TRACE(t == Transport::kLdaps ? "ldaps" : "StartTLS");
    LDAP* ld = server_a(t, true);
    const std::string anonymous = whoami(ld);
    EXPECT_EQ(anonymous, "");
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + person_dn(1));
    ldap_unbind(ld);
  }
  LDAP* ld = server_a(Transport::kLdaps, false);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr,
                                         LDAP_SASL_QUIET, nullptr, nullptr),
            LDAP_AUTH_UNKNOWN);
  ldap_unbind(ld);
}

TEST_F(WindowsSecure, MechanismsThatNeedCyrusAreRefusedByName) {
  for (const char* mechanism : {"DIGEST-MD5", "GSSAPI"}) {
    LDAP* ld = server_a(Transport::kClear);
    Answers a = almanac_test::person_answers(2);
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, nullptr, nullptr, 0, answer, &a),
              LDAP_AUTH_UNKNOWN);
    EXPECT_NE(error_text(ld).find(mechanism), std::string::npos) << error_text(ld);
    ldap_unbind(ld);
  }
  // From the server's list, the best built-in one is chosen.
  LDAP* ld = server_a(Transport::kClear);
  Answers a = almanac_test::person_answers(2);
  ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &a),
            LDAP_SUCCESS)
      << error_text(ld);
  char* mech = nullptr;
  ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &mech);
  EXPECT_STREQ(mech, "SCRAM-SHA-256");
  ldap_memfree(mech);
  ldap_unbind(ld);
}

}  // namespace

namespace {

// Every allocation of an ldaps session with a SCRAM bind fails in turn:
// each run ends with a result (never a crash or a hang), and nothing
// allocated through the hooks is left behind.
TEST_F(WindowsSecure, AllocationFailuresInAnLdapsSessionAndAScramBindLeakNothing) {
  static const almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &table), LDAP_SUCCESS);
  const std::string url = "ldaps://127.0.0.1:" + env("ALMANAC_WIN_A_TLS_PORT");
  const std::string ca = pki("ca.crt");
  Answers a = almanac_test::person_answers(6);
  long successes = 0;
  // Two blocks are seen to pass from one run to a later one under Wine;
  // what counts here is that everything is back at the end.
  const long start = almanac_test::AllocFault::live_blocks();
  long points = 0;
  auto run = [&](long) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) return;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()) == LDAP_SUCCESS &&
        ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr, 0, answer,
                                     &a) == LDAP_SUCCESS) {
      ++successes;
    }
    ldap_unbind_ext(ld, nullptr, nullptr);
  };
  for (long n = 1; n <= 5000; ++n) {
    almanac_test::AllocFault::fail_at(n);
    run(n);
    const bool fired = almanac_test::AllocFault::fired();
    almanac_test::AllocFault::disable();
    if (!fired) break;
    points = n;
  }
  EXPECT_EQ(almanac_test::AllocFault::live_blocks(), start);
  EXPECT_GT(points, 10);
  EXPECT_GE(successes, 1);
}

}  // namespace
