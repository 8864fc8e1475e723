// TLS contexts shared by handles with the same settings, and sessions
// resumed when a program connects again. Two slapd servers with
// certificates from two different CAs show that a changed CA builds a new
// context. slapd hands out no resumable sessions (neither TLS 1.3 tickets
// nor TLS 1.2 session IDs), so resumption is shown against loopback TLS
// servers that seal their tickets with one shared key, so that each would
// resume another's session if a client offered it: a reconnect resumes
// (TLS 1.3, and TLS 1.2 with the protocol maximum at 1.2), and a session
// is never offered to another server, another name of the same server, or
// under other settings.

#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/slapd_fixture.h"
#include "support/tls_name_server.h"

namespace almanac_test {
namespace {

struct ResumeServers {
  std::string pki_a;    // CA A, serves server a
  std::string pki_b;    // CA B, serves server b
  std::string both_ca;  // CA A and CA B in one file
  SlapdServer* a = nullptr;
  SlapdServer* b = nullptr;
  std::string error;
};

ResumeServers* g_resume = nullptr;

std::string make_pki(std::string* error) {
  char pattern[] = "/tmp/almanac-resume-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *error = "cannot make a directory for the PKI";
    return "";
  }
  if (!make_test_pki(pattern, error)) return "";
  return pattern;
}

SlapdServer* server_for(const std::string& pki) {
  SlapdOptions o;
  o.ipv6 = false;
  o.tls.enabled = true;
  o.tls.pki_dir = pki;
  return new SlapdServer(o);
}

// What one connection did: new handle, anonymous bind, root DSE search,
// unbind.
struct Visit {
  bool ok = false;
  int resumed = -1;
  std::string protocol;
  std::string error;
};

Visit visit(const std::string& host, int port) {
  Visit v;
  LDAP* ld = ldap_init(host.c_str(), port);
  if (ld == nullptr) return v;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int timeout = 5000;
  ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout);
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  LDAPMessage* res = nullptr;
  int rc = ldap_simple_bind_s(ld, "", "");
  if (rc == LDAP_SUCCESS) {
    rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                           nullptr, LDAP_NO_LIMIT, &res);
  }
  ldap_msgfree(res);
  v.ok = rc == LDAP_SUCCESS;
  if (!v.ok) {
    char* text = nullptr;
    ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
    v.error = text != nullptr ? text : ldap_err2string(rc);
    ldap_memfree(text);
  }
  ldap_get_option(ld, LDAP_OPT_X_TLS_RESUMED, &v.resumed);
  char* protocol = nullptr;
  ldap_get_option(ld, LDAP_OPT_X_TLS_PROTOCOL_NAME, &protocol);
  v.protocol = protocol != nullptr ? protocol : "";
  ldap_memfree(protocol);
  ldap_unbind(ld);
  return v;
}

class TlsResumeTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (g_resume != nullptr) return;
    g_resume = new ResumeServers{};
    ResumeServers& s = *g_resume;
    s.pki_a = make_pki(&s.error);
    if (s.pki_a.empty()) return;
    s.pki_b = make_pki(&s.error);
    if (s.pki_b.empty()) return;
    s.both_ca = s.pki_a + "/both-ca.crt";
    std::ofstream both(s.both_ca);
    both << std::ifstream(s.pki_a + "/ca.crt").rdbuf() << std::ifstream(s.pki_b + "/ca.crt").rdbuf();
    both.close();
    s.a = server_for(s.pki_a);
    s.b = server_for(s.pki_b);
    for (SlapdServer* v : {s.a, s.b}) {
      if (!v->start()) {
        s.error = v->error();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    if (g_resume == nullptr) return;
    delete g_resume->a;
    delete g_resume->b;
    for (const std::string& d : {g_resume->pki_a, g_resume->pki_b})
      if (!d.empty()) std::filesystem::remove_all(d);
    delete g_resume;
    g_resume = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(g_resume->error.empty()) << g_resume->error;
    // Every test starts from a context no earlier test used.
    int on = 1;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &on);
  }
  void TearDown() override {
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, nullptr);
    int no_limit = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_PROTOCOL_MAX, &no_limit);
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_SESSION_CACHE, LDAP_OPT_ON);
  }
  static void use_ca(const std::string& file) {
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, file.c_str()), 0);
  }
  ResumeServers& servers() { return *g_resume; }
};

// The ticket key the loopback servers share.
const std::string kTicketKey(80, 'k');

TEST_F(TlsResumeTest, ReconnectsResumeUnlessTurnedOff) {
  struct Case {
    int max_protocol;
    const char* protocol;
  };
  TlsNameServer x({servers().pki_a + "/server", {}, kTicketKey});
  ASSERT_TRUE(x.start()) << x.error();
  use_ca(servers().pki_a + "/ca.crt");
  for (Case c : {Case{0, "TLSv1.3"}, Case{LDAP_X_TLS_PROTOCOL_TLS1_2, "TLSv1.2"}}) {
    SCOPED_TRACE(c.protocol);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_PROTOCOL_MAX, &c.max_protocol), 0);
    for (int i = 0; i < 3; ++i) {
      Visit v = visit("127.0.0.1", x.port());
      ASSERT_TRUE(v.ok) << v.error;
      EXPECT_EQ(v.protocol, c.protocol);
      EXPECT_EQ(v.resumed, i == 0 ? 0 : 1) << "connection " << i;
    }
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_SESSION_CACHE, LDAP_OPT_OFF), 0);
    int cache = -1;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_SESSION_CACHE, &cache), 0);
    EXPECT_EQ(cache, 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(visit("127.0.0.1", x.port()).resumed, 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_SESSION_CACHE, LDAP_OPT_ON), 0);
  }
  ASSERT_TRUE(x.wait_for_hellos(10));
  std::vector<TlsNameServer::Hello> h = x.hellos();
  for (size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i].resumed, i % 5 == 1 || i % 5 == 2) << "hello " << i;
  }
  // A handle turns it off for itself; the read-only option refuses a
  // value and reads 0 before any connection.
  LDAP* ld = ldap_init("127.0.0.1", x.port());
  int cache = -1;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_SESSION_CACHE, &cache), 0);
  EXPECT_EQ(cache, 1);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_SESSION_CACHE, LDAP_OPT_OFF), 0);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_SESSION_CACHE, &cache), 0);
  EXPECT_EQ(cache, 0);
  int resumed = -1;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_RESUMED, &resumed), 0);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_RESUMED, &resumed), -1);
  ldap_unbind(ld);
}

// The client's last handshake flight goes out with the first request; a
// connection opened with no request to follow (ldap_open) sends it at
// once, so the server's handshake ends without waiting for one.
TEST_F(TlsResumeTest, AConnectionOpenedWithoutARequestEndsItsHandshake) {
  TlsNameServer x({servers().pki_a + "/server", {}, kTicketKey});
  ASSERT_TRUE(x.start()) << x.error();
  use_ca(servers().pki_a + "/ca.crt");
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SECURE, LDAP_OPT_ON), 0);
  LDAP* ld = ldap_open("127.0.0.1", x.port());
  ldap_set_option(nullptr, LDAP_OPT_X_SECURE, LDAP_OPT_OFF);
  ASSERT_NE(ld, nullptr);
  ASSERT_TRUE(x.wait_for_hellos(1, 10.0));
  EXPECT_TRUE(x.hellos()[0].handshake_ok);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);
  ldap_unbind(ld);
}

TEST_F(TlsResumeTest, NoSessionIsOfferedToAnotherServerNameOrSettings) {
  // Two servers of two CAs, each of which would resume the other's
  // sessions; one context trusting both CAs reaches both.
  TlsNameServer x({servers().pki_a + "/server", {}, kTicketKey});
  TlsNameServer y({servers().pki_b + "/server", {}, kTicketKey});
  ASSERT_TRUE(x.start()) << x.error();
  ASSERT_TRUE(y.start()) << y.error();
  use_ca(servers().both_ca);
  ASSERT_TRUE(visit("127.0.0.1", x.port()).ok);  // X hands out a session
  ASSERT_TRUE(visit("127.0.0.1", y.port()).ok);  // not offered to Y
  ASSERT_TRUE(visit("localhost", x.port()).ok);  // nor to X by another name
  ASSERT_TRUE(visit("127.0.0.1", x.port()).ok);  // but to X by its own
  // Other settings are another context, which knows none of them.
  use_ca(servers().pki_a + "/ca.crt");
  ASSERT_TRUE(visit("127.0.0.1", x.port()).ok);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CIPHER_SUITE, "HIGH"), 0);
  ASSERT_TRUE(visit("127.0.0.1", x.port()).ok);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CIPHER_SUITE, nullptr), 0);
  ASSERT_TRUE(x.wait_for_hellos(5));
  ASSERT_TRUE(y.wait_for_hellos(1));
  std::vector<TlsNameServer::Hello> hx = x.hellos();
  EXPECT_FALSE(y.hellos()[0].resumed);
  const bool want[] = {false, false, true, false, false};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(hx[i].resumed, want[i]) << "hello " << i;
}

TEST_F(TlsResumeTest, AChangedCaNeverReusesTheOldContext) {
  use_ca(servers().both_ca);
  int a = servers().a->tls_port();
  int b = servers().b->tls_port();
  for (int port : {a, b, a, b}) {
    Visit v = visit("127.0.0.1", port);
    EXPECT_TRUE(v.ok) << v.error;
  }
  // Trusting CA A only: B's certificate, which the old context accepted,
  // is refused now.
  use_ca(servers().pki_a + "/ca.crt");
  Visit v = visit("127.0.0.1", a);
  EXPECT_TRUE(v.ok) << v.error;
  v = visit("127.0.0.1", b);
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.error.find("certificate verify failed"), std::string::npos) << v.error;
  // A handle of its own with the old setting gets a context that accepts
  // B again, while the defaults keep theirs.
  LDAP* ld = ldap_init("127.0.0.1", b);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, servers().both_ca.c_str());
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);
  ldap_unbind(ld);
  EXPECT_FALSE(visit("127.0.0.1", b).ok);
}

class TlsResumeThreadsTest : public TlsResumeTest {};

TEST_F(TlsResumeThreadsTest, EightThreadsConnectAtOnceThroughOneContext) {
  TlsNameServer x({servers().pki_a + "/server", {}, kTicketKey});
  ASSERT_TRUE(x.start()) << x.error();
  use_ca(servers().pki_a + "/ca.crt");
  const int ports[] = {servers().a->tls_port(), x.port()};
  std::atomic<int> failures{0};
  std::atomic<int> resumed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        Visit v = visit("127.0.0.1", ports[(i + round) % 2]);
        if (!v.ok) failures.fetch_add(1);
        if (v.resumed == 1) resumed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(resumed.load(), 0);
}

}  // namespace
}  // namespace almanac_test
