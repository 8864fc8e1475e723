// TLS on the library's own connections against real slapd servers that
// share one test PKI: ldaps and StartTLS give the same entries as the
// clear-text search, a clear server's referral to an ldaps server is
// followed, and every kind of bad certificate, protocol gap or missing
// client certificate is refused with LDAP_CONNECT_ERROR and its reason.
// Faults in the middle of a handshake end within the connect time-out.

#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fault_proxy.h"
#include "support/hook_install.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

const std::string kSuffix = "dc=example,dc=com";
constexpr long kPeople = 10000;

// The servers of this file, started once.
struct TlsServers {
  std::string pki;     // the shared PKI directory
  SlapdServer* good;   // the right certificate, 10,000 people
  SlapdServer* clear;  // no TLS; refers ou=remote to good over ldaps
  SlapdServer* wrong;  // certificate for wrong.example
  SlapdServer* noip;   // certificate for localhost only
  SlapdServer* expired;
  SlapdServer* unknown;  // signed by a CA the client does not trust
  SlapdServer* strict;   // TLS 1.2 at most, demands a client certificate
  std::string error;
};

TlsServers* g_servers = nullptr;

SlapdServer* tls_server(const std::string& pki, const std::string& cert) {
  SlapdOptions o;
  o.ipv6 = false;
  o.tls.enabled = true;
  o.tls.pki_dir = pki;
  o.tls.server_cert = cert;
  return new SlapdServer(o);
}

void stop_servers() {
  if (g_servers == nullptr) return;
  TlsServers& s = *g_servers;
  for (SlapdServer* v : {s.good, s.clear, s.wrong, s.noip, s.expired, s.unknown, s.strict})
    delete v;
  if (!s.pki.empty()) std::filesystem::remove_all(s.pki);
  delete g_servers;
  g_servers = nullptr;
}

// The servers are started by the first suite that needs them and stopped
// when the whole run ends, so that the thread suite shares them.
class StopServers : public ::testing::Environment {
 public:
  void TearDown() override { stop_servers(); }
};
[[maybe_unused]] ::testing::Environment* const g_stop =
    ::testing::AddGlobalTestEnvironment(new StopServers);

class TlsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (g_servers != nullptr) return;
    g_servers = new TlsServers{};
    TlsServers& s = *g_servers;
    char pattern[] = "/tmp/almanac-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr || !make_test_pki(pattern, &s.error)) {
      if (s.error.empty()) s.error = "cannot make a directory for the PKI";
      return;
    }
    s.pki = pattern;
    s.good = tls_server(s.pki, "server");
    PeopleSet people;
    people.count = kPeople;
    s.good->options().people = people;
    s.clear = new SlapdServer();
    s.clear->options().ipv6 = false;
    s.clear->options().ldif =
        referral_ldif("ou=remote," + kSuffix, s.good->ldaps_url() + "/ou=people," + kSuffix);
    s.wrong = tls_server(s.pki, "server-wronghost");
    s.noip = tls_server(s.pki, "server-noip");
    s.expired = tls_server(s.pki, "server-expired");
    s.unknown = tls_server(s.pki, "server-unknownca");
    s.strict = tls_server(s.pki, "server");
    s.strict->options().tls.priority = "NORMAL:-VERS-TLS1.3";
    s.strict->options().tls.verify_client = "demand";
    for (SlapdServer* v : {s.good, s.clear, s.wrong, s.noip, s.expired, s.unknown, s.strict}) {
      if (!v->start()) {
        s.error = v->error();
        return;
      }
    }
  }

 protected:
  void SetUp() override { ASSERT_TRUE(g_servers->error.empty()) << g_servers->error; }
  TlsServers& servers() { return *g_servers; }
  std::string ca_file() { return servers().pki + "/ca.crt"; }

  // A version-3 handle for host:port with the test CA and a bounded
  // connect; secure asks for ldaps.
  LDAP* handle(const std::string& host, int port, bool secure) {
    LDAP* ld = ldap_init(host.c_str(), port);
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int timeout = 5000;
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file().c_str());
    if (secure) ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    return ld;
  }

  static std::string error_string(LDAP* ld) {
    char* text = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
    std::string s = text != nullptr ? text : "";
    ldap_memfree(text);
    return s;
  }

  static void finish(LDAP* ld) {
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(ld);
  }
};

// Every entry of a search result, DN, attributes and values, in order.
std::string dump(LDAP* ld, LDAPMessage* res) {
  std::string out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    out += std::string("dn:") + (dn != nullptr ? dn : "?") + "\n";
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      struct berval** vals = ldap_get_values_len(ld, e, a);
      for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
        out += std::string(a) + ":" + std::string(vals[i]->bv_val, vals[i]->bv_len) + "\n";
      }
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    if (ber != nullptr) ldap_ber_free(ber, 0);
  }
  return out;
}

// Binds as the admin and reads the whole tree; the dump, or "" on failure.
std::string bind_and_read_all(LDAP* ld, const SlapdServer& s) {
  EXPECT_EQ(ldap_simple_bind_s(ld, s.admin_dn().c_str(), s.admin_password().c_str()), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  struct timeval tv = {60, 0};
  int rc = ldap_search_st(ld, kSuffix.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                          &tv, &res);
  EXPECT_EQ(rc, LDAP_SUCCESS);
  std::string d = rc == LDAP_SUCCESS ? dump(ld, res) : "";
  ldap_msgfree(res);
  return d;
}

TEST_F(TlsTest, LdapsAndStartTlsReadWhatTheClearSearchReads) {
  SlapdServer& s = *servers().good;
  LDAP* plain = handle("127.0.0.1", s.port(), false);
  std::string want = bind_and_read_all(plain, s);
  finish(plain);
  ASSERT_GT(want.size(), 1000000u);

  LDAP* ldaps = handle("127.0.0.1", s.tls_port(), true);
  EXPECT_EQ(bind_and_read_all(ldaps, s), want);
  int encrypted = 0;
  EXPECT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted), 0);
  EXPECT_EQ(encrypted, 1);
  char* subject = nullptr;
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_PEER_SUBJECT, &subject), 0);
  EXPECT_STREQ(subject, "CN=localhost");
  ldap_memfree(subject);
  char* protocol = nullptr;
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_PROTOCOL_NAME, &protocol), 0);
  EXPECT_STREQ(protocol, "TLSv1.3");
  ldap_memfree(protocol);
  char* cipher = nullptr;
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_CIPHER_NAME, &cipher), 0);
  EXPECT_NE(cipher, nullptr);
  char* common = nullptr;
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_CIPHER, &common), 0);
  EXPECT_STREQ(common, cipher);
  ldap_memfree(common);
  ldap_memfree(cipher);
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_VERSION, &protocol), 0);
  EXPECT_STREQ(protocol, "TLSv1.3");
  ldap_memfree(protocol);
  // The peer certificate in DER: a SEQUENCE that holds the subject's name.
  struct berval der = {0, nullptr};
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS_PEERCERT, &der), 0);
  ASSERT_GT(der.bv_len, 100u);
  EXPECT_EQ(static_cast<unsigned char>(der.bv_val[0]), 0x30);
  EXPECT_NE(std::string(der.bv_val, der.bv_len).find("localhost"), std::string::npos);
  ber_memfree(der.bv_val);
  int tls = -1;
  ASSERT_EQ(ldap_get_option(ldaps, LDAP_OPT_X_TLS, &tls), 0);
  EXPECT_EQ(tls, LDAP_OPT_X_TLS_HARD);
  finish(ldaps);
  // LDAP_OPT_X_TLS_HARD is the secure switch under its common name.
  LDAP* hard = ldap_init("127.0.0.1", s.tls_port());
  int on = LDAP_OPT_X_TLS_HARD;
  ASSERT_EQ(ldap_set_option(hard, LDAP_OPT_X_TLS, &on), 0);
  ASSERT_EQ(ldap_set_option(hard, LDAP_OPT_X_TLS_CACERTFILE, ca_file().c_str()), 0);
  int zero = 0;
  EXPECT_EQ(ldap_set_option(hard, LDAP_OPT_X_TLS_NEWCTX, &zero), 0);
  EXPECT_EQ(ldap_simple_bind_s(hard, "", ""), LDAP_SUCCESS) << error_string(hard);
  int secure = 0;
  ldap_get_option(hard, LDAP_OPT_X_SECURE, &secure);
  EXPECT_EQ(secure, 1);
  finish(hard);
  // A highest version keeps the session below TLS 1.3.
  hard = handle("127.0.0.1", s.tls_port(), true);
  int v12 = LDAP_X_TLS_PROTOCOL_TLS1_2;
  ASSERT_EQ(ldap_set_option(hard, LDAP_OPT_X_TLS_PROTOCOL_MAX, &v12), 0);
  EXPECT_EQ(ldap_simple_bind_s(hard, "", ""), LDAP_SUCCESS) << error_string(hard);
  ASSERT_EQ(ldap_get_option(hard, LDAP_OPT_X_TLS_VERSION, &protocol), 0);
  EXPECT_STREQ(protocol, "TLSv1.2");
  ldap_memfree(protocol);
  finish(hard);

  LDAP* starttls = handle("127.0.0.1", s.port(), false);
  ASSERT_EQ(ldap_start_tls_s(starttls, nullptr, nullptr), LDAP_SUCCESS) << error_string(starttls);
  encrypted = 0;
  ldap_get_option(starttls, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted);
  EXPECT_EQ(encrypted, 1);
  // A second StartTLS on an encrypted connection is refused.
  EXPECT_EQ(ldap_start_tls_s(starttls, nullptr, nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(bind_and_read_all(starttls, s), want);
  finish(starttls);
}

TEST_F(TlsTest, StartTlsIsRefusedWhileRequestsAreOutstanding) {
  SlapdServer& s = *servers().good;
  LDAP* ld = handle("127.0.0.1", s.port(), false);
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld, kSuffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                            nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_LOCAL_ERROR);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  EXPECT_EQ(ldap_result(ld, msgid, 1, &tv, &res), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(res);
  // Once the answer is in, the upgrade goes ahead. slapd may still be
  // retiring the search when the request arrives and then answers
  // operationsError ("other operations pending"); that is the server's
  // timing, so ask again briefly.
  int rc = ldap_start_tls_s(ld, nullptr, nullptr);
  for (int i = 0; i < 50 && rc == LDAP_OPERATIONS_ERROR; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
  }
  EXPECT_EQ(rc, LDAP_SUCCESS) << error_string(ld);
  finish(ld);
}

TEST_F(TlsTest, StartTlsDeclinedLeavesTheConnectionInTheClear) {
  // A server without TLS settings declines StartTLS.
  SlapdServer& s = *servers().clear;
  LDAP* ld = handle("127.0.0.1", s.port(), false);
  int rc = ldap_start_tls_s(ld, nullptr, nullptr);
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_NE(rc, LDAP_CONNECT_ERROR);
  int encrypted = 1;
  ldap_get_option(ld, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted);
  EXPECT_EQ(encrypted, 0);
  LDAPMessage* res = nullptr;
  struct timeval tv = {10, 0};
  EXPECT_EQ(ldap_search_st(ld, kSuffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv,
                           &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  finish(ld);
}

TEST_F(TlsTest, ReferralFromAClearServerIsFollowedOverLdaps) {
  SlapdServer& c = *servers().clear;
  LDAP* ld = handle("127.0.0.1", c.port(), false);
  LDAPMessage* res = nullptr;
  struct timeval tv = {60, 0};
  std::string base = "ou=remote," + kSuffix;
  ASSERT_EQ(ldap_search_st(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(uid=user00001*)", nullptr, 0,
                           &tv, &res),
            LDAP_SUCCESS)
      << error_string(ld);
  EXPECT_EQ(ldap_count_entries(ld, res), 10);
  ldap_msgfree(res);
  finish(ld);
}

TEST_F(TlsTest, UrlSearchOnLdaps) {
  SlapdServer& s = *servers().good;
  LDAP* ld = handle("127.0.0.1", 1, false);  // the URL names the server
  std::string url = s.ldaps_url() + "/ou=people," + kSuffix + "?uid?one?(uid=user00001*)";
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), LDAP_SUCCESS) << error_string(ld);
  EXPECT_EQ(ldap_count_entries(ld, res), 10);
  ldap_msgfree(res);
  finish(ld);
}

struct Refusal {
  const char* name;
  SlapdServer* TlsServers::*server;
  const char* host;
  const char* reason;
};

TEST_F(TlsTest, BadCertificatesAreRefusedWithTheirReason) {
  const Refusal cases[] = {
      {"unknown CA", &TlsServers::unknown, "127.0.0.1",
       "certificate verify failed: unable to get local issuer certificate"},
      {"another name", &TlsServers::wrong, "localhost",
       "certificate verify failed: hostname mismatch"},
      {"no IP in the certificate", &TlsServers::noip, "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"expired", &TlsServers::expired, "127.0.0.1",
       "certificate verify failed: certificate has expired"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    SlapdServer& s = *(servers().*c.server);
    LDAP* ld = handle(c.host, s.tls_port(), true);
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
    EXPECT_EQ(error_string(ld).rfind(c.reason, 0), 0u) << error_string(ld);
    finish(ld);
    // StartTLS is refused the same way, and the connection is gone.
    ld = handle(c.host, s.port(), false);
    EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
    EXPECT_EQ(error_string(ld).rfind(c.reason, 0), 0u) << error_string(ld);
    EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SERVER_DOWN);
    finish(ld);
    // HARD (1), DEMAND and TRY all refuse, as they do in the programs
    // ported from other libraries; a port that asks for 1 ("check the
    // peer") once got ALLOW here.
    for (int level : {LDAP_OPT_X_TLS_HARD, LDAP_OPT_X_TLS_DEMAND, LDAP_OPT_X_TLS_TRY}) {
      SCOPED_TRACE(level);
      ld = handle(c.host, s.tls_port(), true);
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level), 0);
      EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
      finish(ld);
    }
    // "never" connects all the same; "allow" too.
    for (int level : {LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_ALLOW}) {
      ld = handle(c.host, s.tls_port(), true);
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level);
      EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << error_string(ld);
      finish(ld);
    }
  }
  // Without a CA file the system trust store knows nothing of the test CA.
  LDAP* ld = ldap_init("127.0.0.1", servers().good->tls_port());
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(error_string(ld).rfind("certificate verify failed: ", 0), 0u) << error_string(ld);
  finish(ld);
}

TEST_F(TlsTest, CaDirectoryAndHostListsWork) {
  SlapdServer& s = *servers().good;
  // A dead port first: the host list goes on to the server.
  std::string hosts =
      "127.0.0.1:" + std::to_string(free_port()) + " localhost:" + std::to_string(s.tls_port());
  LDAP* ld = ldap_init(hosts.c_str(), 389);
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  std::string dir = servers().pki + "/cadir";
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, dir.c_str());
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << error_string(ld);
  finish(ld);
}

TEST_F(TlsTest, ProtocolGapAndClientCertificates) {
  SlapdServer& s = *servers().strict;
  std::string cert = servers().pki + "/client.crt";
  std::string key = servers().pki + "/client.key";
  // The server stops at TLS 1.2; the client asks for 1.3 at least.
  LDAP* ld = handle("127.0.0.1", s.tls_port(), true);
  int v13 = LDAP_X_TLS_PROTOCOL_TLS1_3;
  ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &v13);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, cert.c_str());
  ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, key.c_str());
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  // slapd (GnuTLS) hangs up without an alert when no version is common.
  EXPECT_EQ(error_string(ld), "TLS handshake failed: the connection was closed by the server");
  finish(ld);
  // With the client's certificate it connects (over TLS 1.2).
  ld = handle("127.0.0.1", s.tls_port(), true);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, cert.c_str());
  ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, key.c_str());
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS) << error_string(ld);
  char* protocol = nullptr;
  ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_NAME, &protocol);
  EXPECT_STREQ(protocol, "TLSv1.2");
  ldap_memfree(protocol);
  finish(ld);
  // Without it the server ends the handshake.
  ld = handle("127.0.0.1", s.tls_port(), true);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_FALSE(error_string(ld).empty());
  finish(ld);
}

TEST_F(TlsTest, OptionsAreCheckedCopiedAndReadBack) {
  LDAP* ld = ldap_init("127.0.0.1", 1);
  int level = -1;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level), 0);
  EXPECT_EQ(level, LDAP_OPT_X_TLS_DEMAND);
  int min = 0;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min), 0);
  EXPECT_EQ(min, LDAP_X_TLS_PROTOCOL_TLS1_2);
  int max = -1;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &max), 0);
  EXPECT_EQ(max, 0);
  // The levels and option numbers programs for other libraries use.
  EXPECT_EQ(LDAP_OPT_X_TLS_REQUIRE_CERT, 0x6006);
  const int levels[] = {LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_HARD, LDAP_OPT_X_TLS_DEMAND,
                        LDAP_OPT_X_TLS_ALLOW, LDAP_OPT_X_TLS_TRY};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(levels[k], k);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &levels[k]), 0);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level), 0);
    EXPECT_EQ(level, k);
  }
  int bad = 7;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS, &bad), -1);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &bad), -1);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_PEERCERT, &bad), -1);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &bad), -1);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &bad), -1);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_ENCRYPTED, &bad), -1);
  char* file = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_CACERTFILE, &file), 0);
  EXPECT_EQ(file, nullptr);
  finish(ld);
  // Defaults reach new handles.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, "/some/ca.pem"), 0);
  ld = ldap_init("127.0.0.1", 1);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_CACERTFILE, &file), 0);
  EXPECT_STREQ(file, "/some/ca.pem");
  ldap_memfree(file);
  finish(ld);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, nullptr), 0);
  // A CA file that does not exist fails the connect with the reason.
  ld = handle("127.0.0.1", servers().good->tls_port(), true);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, "/nonexistent/ca.pem");
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(error_string(ld).rfind("cannot load the CA certificates", 0), 0u) << error_string(ld);
  finish(ld);
}

TEST_F(TlsTest, AllocationFailuresOnTheTlsPathLeakNothing) {
  // Every allocation of an ldaps session (connect, handshake, bind, search,
  // unbind with the close notice) fails once in turn: no crash, no leak.
  SlapdServer& s = *servers().good;
  ASSERT_EQ(install_counting_hooks(), 0);
  const std::string base = "ou=people," + kSuffix;
  long n = 1;
  for (;; ++n) {
    long before = AllocFault::live_blocks();
    AllocFault::fail_at(n);
    LDAP* ld = ldap_init("127.0.0.1", s.tls_port());
    if (ld != nullptr) {
      ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file().c_str());
      int timeout = 5000;
      ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout);
      int rc = ldap_simple_bind_s(ld, "", "");
      LDAPMessage* res = nullptr;
      struct timeval tv = {10, 0};
      if (rc == LDAP_SUCCESS) {
        rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
      }
      ldap_msgfree(res);
      if (rc != LDAP_SUCCESS) {
        EXPECT_TRUE(AllocFault::fired()) << "failure " << rc << " at " << n;
      }
      finish(ld);
    }
    bool fired = AllocFault::fired();
    AllocFault::disable();
    alloc_sweep_check_leak(n, before, AllocFault::live_blocks());
    if (!fired) break;
  }
  remove_hooks();
  EXPECT_GT(n, 10);
}

// A listener that answers every connection with bytes that are not TLS.
class GarbageServer {
 public:
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\nthis is not a ServerHello at all";
      (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      char sink[512];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~GarbageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(TlsTest, HandshakeFaultsEndWithinTheConnectTimeout) {
  SlapdServer& s = *servers().good;
  struct Case {
    const char* name;
    FaultPlan plan;
  };
  FaultPlan cut;
  cut.cut_to_client_after = 40;
  FaultPlan reset = cut;
  reset.reset = true;
  FaultPlan stall;
  stall.stall = true;
  FaultPlan stall_mid;
  stall_mid.stall_to_client_after = 40;
  for (const Case& c : {Case{"cut", cut}, Case{"reset", reset}, Case{"stall", stall},
                        Case{"stall mid", stall_mid}}) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(s.tls_port(), c.plan);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    LDAP* ld = handle("127.0.0.1", proxy.port(), true);
    int timeout = 700;
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout);
    auto start = std::chrono::steady_clock::now();
    int rc = ldap_simple_bind_s(ld, "", "");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR) << error_string(ld);
    EXPECT_LT(took, 3.0);
    EXPECT_FALSE(error_string(ld).empty());
    finish(ld);
  }
  GarbageServer garbage;
  LDAP* ld = handle("127.0.0.1", garbage.port(), true);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(error_string(ld).rfind("TLS handshake failed: ", 0), 0u) << error_string(ld);
  finish(ld);
}

// Eight threads with a TLS handle each, then eight threads on one shared
// TLS handle; every search must see all its entries.
class TlsThreadsTest : public TlsTest {};

void search_people(LDAP* ld, std::atomic<int>* failures) {
  for (int round = 0; round < 5; ++round) {
    LDAPMessage* res = nullptr;
    struct timeval tv = {30, 0};
    std::string base = "ou=people," + kSuffix;
    int rc = ldap_search_st(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(uid=user0000*)", nullptr, 0,
                            &tv, &res);
    if (rc != LDAP_SUCCESS || ldap_count_entries(ld, res) != 100) failures->fetch_add(1);
    ldap_msgfree(res);
  }
}

TEST_F(TlsThreadsTest, SeparateAndSharedTlsHandles) {
  SlapdServer& s = *servers().good;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      LDAP* ld = handle("127.0.0.1", s.tls_port(), true);
      search_people(ld, &failures);
      finish(ld);
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(failures.load(), 0);

  LDAP* shared = handle("127.0.0.1", s.tls_port(), true);
  ASSERT_EQ(ldap_simple_bind_s(shared, "", ""), LDAP_SUCCESS) << error_string(shared);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { search_people(shared, &failures); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  finish(shared);
}

}  // namespace
}  // namespace almanac_test
