// Recovery of a lost default connection (LDAP_OPT_X_RECOVERY) across real
// servers: A and B serve the same people, B behind a counting proxy. A
// handle bound on A goes on at B as the same identity once A dies (simple
// bind with the kept password and SCRAM, clear and with StartTLS); without
// recovery, or without the password, the request ends with
// LDAP_SERVER_DOWN and nothing reaches B; an add in flight is not sent
// again; eight threads sharing a handle reconnect once.
#if defined(ALMANAC_HAVE_SASL) && defined(ALMANAC_HAVE_TLS)

#include <sasl/sasl.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sasl_answers.h"
#include "tool_runner.h"
#include "support/fault_proxy.h"
#include "support/handle_queries.h"
#include "support/handles.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::error_text;
using almanac_test::whoami;
using almanac_test::FaultPlan;
using almanac_test::FaultProxy;
using almanac_test::finish_handle;
using almanac_test::SlapdServer;
using almanac_test::start_all;

using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

int error_code(LDAP* ld) { return ldap_get_lderrno(ld, nullptr, nullptr); }

int int_option(LDAP* ld, int option) {
  int v = -1;
  EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_SUCCESS);
  return v;
}

enum class Bind { kSimple, kScram };

class RecoveryTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    almanac_test::SlapdOptions o;
    o.ipv6 = false;
    o.people.count = 20;
    o.sasl.enabled = true;
    o.tls.enabled = true;
    a_ = new SlapdServer(o);
    if (!a_->start()) {
      error_ = a_->error();
      return;
    }
    o.tls.pki_dir = a_->pki_dir();  // one CA for both
    b_ = new SlapdServer(o);
    if (!b_->start()) error_ = b_->error();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << "slapd could not start: " << error_;
    // A test may have left A down.
    if (!a_->running()) {
      ASSERT_TRUE(a_->start()) << a_->error();
    }
    ASSERT_TRUE(proxy_b_.start()) << proxy_b_.error();
  }

  // A version-3 handle on hosts trusting the test CA, recovery and the
  // kept password as asked, StartTLS at once when asked.
  static LDAP* handle(const std::string& hosts, bool recovery, bool keep_password,
                      bool start_tls) {
    LDAP* ld = ldap_init(hosts.c_str(), 0);
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int timeout_ms = 3000;
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout_ms);
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, (a_->pki_dir() + "/ca.crt").c_str());
    ldap_set_option(ld, LDAP_OPT_X_RECOVERY, recovery ? LDAP_OPT_ON : LDAP_OPT_OFF);
    ldap_set_option(ld, LDAP_OPT_X_RECOVERY_KEEP_PASSWORD, keep_password ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (start_tls) {
      EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS) << error_text(ld);
    }
    return ld;
  }

  // Binds as person who, by the given method; the answers must outlive
  // the handle (a SCRAM recovery asks again).
  static int bind(LDAP* ld, Bind how, long who, Answers* answers) {
    if (how == Bind::kSimple) {
      return ldap_simple_bind_s(ld, person_dn(who).c_str(),
                                almanac_test::person_password(who).c_str());
    }
    answers->authcid = almanac_test::person_uid(who);
    answers->password = almanac_test::person_password(who);
    return ldap_sasl_interactive_bind_s(ld, nullptr, "SCRAM-SHA-256", nullptr, nullptr,
                                        LDAP_SASL_QUIET, answer, answers);
  }

  static std::string person_dn(long who) { return almanac_test::person_dn(a_->people(), who); }

  static SlapdServer* a_;
  static SlapdServer* b_;
  static std::string error_;
  FaultProxy proxy_b_{b_ != nullptr ? b_->port() : 0};
};

SlapdServer* RecoveryTest::a_ = nullptr;
SlapdServer* RecoveryTest::b_ = nullptr;
std::string RecoveryTest::error_;

TEST_F(RecoveryTest, FailoverToTheNextHostKeepsTheIdentity) {
  const struct {
    const char* name;
    Bind how;
    bool start_tls;
  } cases[] = {
      {"simple", Bind::kSimple, false},
      {"simple, StartTLS", Bind::kSimple, true},
      {"SCRAM", Bind::kScram, false},
      {"SCRAM, StartTLS", Bind::kScram, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!a_->running()) {
      ASSERT_TRUE(a_->start()) << a_->error();
    }
    const int connections_before = proxy_b_.connections();
    LDAP* ld = handle(a_->host() + " " + proxy_b_.host(), true, true, c.start_tls);
    Answers answers;
    ASSERT_EQ(bind(ld, c.how, 3, &answers), LDAP_SUCCESS) << error_text(ld);
    const std::string before = whoami(ld);
    EXPECT_EQ(before, "dn:" + person_dn(3));
    const int asked = answers.calls;
    a_->kill_hard();
    EXPECT_EQ(whoami(ld), before) << error_text(ld);
    EXPECT_EQ(proxy_b_.connections(), connections_before + 1);  // B answered
    EXPECT_EQ(int_option(ld, LDAP_OPT_X_RECOVERY_COUNT), 1);
    EXPECT_EQ(int_option(ld, LDAP_OPT_X_TLS_ENCRYPTED), c.start_tls ? 1 : 0);
    if (c.how == Bind::kScram) {
      EXPECT_GT(answers.calls, asked);  // asked again for B
    }
    finish_handle(ld);
  }
}

// Nothing reaches B when recovery is off, or when the simple bind's
// password was not kept; a bind of the application's own then recovers.
TEST_F(RecoveryTest, WithoutRecoveryOrPasswordTheRequestFailsAndNothingIsSent) {
  const struct {
    const char* name;
    bool recovery;
    bool keep_password;
    const char* text;  // in the error string
  } cases[] = {
      {"recovery off", false, true, ""},
      {"password not kept", true, false, "LDAP_OPT_X_RECOVERY_KEEP_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!a_->running()) {
      ASSERT_TRUE(a_->start()) << a_->error();
    }
    const int connections_before = proxy_b_.connections();
    LDAP* ld = handle(a_->host() + " " + proxy_b_.host(), c.recovery, c.keep_password, false);
    Answers unused;
    ASSERT_EQ(bind(ld, Bind::kSimple, 4, &unused), LDAP_SUCCESS) << error_text(ld);
    a_->kill_hard();
    EXPECT_EQ(whoami(ld), "error 81");
    EXPECT_NE(error_text(ld).find(c.text), std::string::npos) << error_text(ld);
    EXPECT_EQ(whoami(ld), "error 81");
    EXPECT_EQ(proxy_b_.connections(), connections_before);
    if (c.recovery) {
      ASSERT_EQ(bind(ld, Bind::kSimple, 4, &unused), LDAP_SUCCESS) << error_text(ld);
      EXPECT_EQ(whoami(ld), "dn:" + person_dn(4));
      EXPECT_EQ(proxy_b_.connections(), connections_before + 1);
    }
    finish_handle(ld);
  }
}

// The only server goes away while the handle is idle: restarted, it
// answers the next request as before; while it is down, the request fails
// with every host's reason and the handle stays waiting for it.
TEST_F(RecoveryTest, TheServerComesBackAfterARestart) {
  for (bool start_tls : {false, true}) {
    SCOPED_TRACE(start_tls ? "StartTLS" : "clear");
    LDAP* ld = handle(a_->host(), true, true, start_tls);
    Answers unused;
    ASSERT_EQ(bind(ld, Bind::kSimple, 5, &unused), LDAP_SUCCESS) << error_text(ld);
    const std::string before = whoami(ld);
    a_->stop();
    ASSERT_TRUE(a_->start()) << a_->error();
    EXPECT_EQ(whoami(ld), before) << error_text(ld);

    a_->kill_hard();
    EXPECT_EQ(whoami(ld), "error 91");
    EXPECT_NE(error_text(ld).find(a_->host() + ": connection refused"), std::string::npos)
        << error_text(ld);
    ASSERT_TRUE(a_->start()) << a_->error();
    EXPECT_EQ(whoami(ld), before) << error_text(ld);
    EXPECT_EQ(int_option(ld, LDAP_OPT_X_RECOVERY_COUNT), 2);
    EXPECT_EQ(int_option(ld, LDAP_OPT_X_TLS_ENCRYPTED), start_tls ? 1 : 0);
    finish_handle(ld);
  }
}

// A proxy in front of A cuts the idle connection (orderly, or with a
// reset) while A stays up: the proxy's host is tried last for a while, so
// A itself answers the next request.
TEST_F(RecoveryTest, AnIdleConnectionCutInTheMiddleIsReplaced) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    FaultPlan plan;
    plan.reset = reset;
    FaultProxy proxy_a(a_->port(), plan);
    ASSERT_TRUE(proxy_a.start()) << proxy_a.error();
    LDAP* ld = handle(proxy_a.host() + " " + a_->host(), true, true, false);
    Answers unused;
    ASSERT_EQ(bind(ld, Bind::kSimple, 6, &unused), LDAP_SUCCESS) << error_text(ld);
    const std::string before = whoami(ld);
    proxy_a.stop();
    EXPECT_EQ(whoami(ld), before) << error_text(ld);
    EXPECT_EQ(proxy_a.connections(), 1);
    finish_handle(ld);
  }
}

// An add whose answer has not come when A dies ends with
// LDAP_SERVER_DOWN and is not sent again: B, where the handle goes on,
// never sees it.
TEST_F(RecoveryTest, AnAddInFlightIsNotSentAgain) {
  FaultPlan plan;
  plan.stall_to_client_after = 14;  // the simple bind's answer, then nothing
  FaultProxy proxy_a(a_->port(), plan);
  ASSERT_TRUE(proxy_a.start()) << proxy_a.error();
  LDAP* ld = handle(proxy_a.host() + " " + proxy_b_.host(), true, true, false);
  ASSERT_EQ(ldap_simple_bind_s(ld, a_->admin_dn().c_str(), a_->admin_password().c_str()),
            LDAP_SUCCESS)
      << error_text(ld);
  const std::string dn = "cn=in-flight," + a_->base_dn();
  char oc_attr[] = "objectClass";
  char oc_value[] = "device";
  char cn_attr[] = "cn";
  char cn_value[] = "in-flight";
  char* oc_values[] = {oc_value, nullptr};
  char* cn_values[] = {cn_value, nullptr};
  LDAPMod oc = {LDAP_MOD_ADD, oc_attr, {oc_values}};
  LDAPMod cn = {LDAP_MOD_ADD, cn_attr, {cn_values}};
  LDAPMod* mods[] = {&oc, &cn, nullptr};
  int msgid = 0;
  ASSERT_EQ(ldap_add_ext(ld, dn.c_str(), mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  // Wait until A has applied it, then kill A before the answer is read.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    if (a_->ldapsearch({"-b", dn, "-s", "base", "1.1"}, &out, true) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(a_->ldapsearch({"-b", dn, "-s", "base", "1.1"}, &out, true), 0) << "A never got the add";
  a_->kill_hard();
  LDAPMessage* res = nullptr;
  struct timeval wait = {10, 0};
  EXPECT_EQ(ldap_result(ld, msgid, 1, &wait, &res), -1);
  EXPECT_EQ(error_code(ld), LDAP_SERVER_DOWN);
  ldap_msgfree(res);
  // The next request goes to B as the admin, where the entry never came.
  EXPECT_EQ(whoami(ld), "dn:" + a_->admin_dn());
  EXPECT_EQ(proxy_b_.connections(), 1);
  EXPECT_NE(b_->ldapsearch({"-b", dn, "-s", "base", "1.1"}, &out, true), 0);
  finish_handle(ld);
}

// almanac-modify -j with -o recover=yes and -c: the proxy in front of A
// cuts the connection after ten answers; the records in flight are
// reported without a result, the tool says it goes on, and the rest are
// applied on A through its own address.
TEST_F(RecoveryTest, ModifyGoesOnAfterALostConnectionAndSaysSo) {
  FaultPlan plan;
  plan.cut_to_client_after = 14 * 11;  // the bind's answer and ten adds' (14 bytes each)
  FaultProxy proxy_a(a_->port(), plan);
  ASSERT_TRUE(proxy_a.start()) << proxy_a.error();
  std::string ldif;
  constexpr int kRecords = 60;
  for (int i = 0; i < kRecords; ++i) {
    ldif += "dn: cn=tool-" + std::to_string(i) + "," + a_->base_dn() +
            "\nchangetype: add\nobjectClass: device\ncn: tool-" + std::to_string(i) + "\n\n";
  }
  const std::string password = a_->dir() + "/tool-password";
  {
    std::FILE* f = std::fopen(password.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(a_->admin_password().c_str(), f);
    std::fclose(f);
  }
  almanac_test::ToolRun r = almanac_test::run_tool(
      "almanac-modify",
      {"-H", proxy_a.url() + " " + a_->url(), "-D", a_->admin_dn(), "-y", password, "-j", "4",
       "-c", "-o", "recover=yes"},
      a_->dir(), ldif, 60);
  EXPECT_EQ(r.status, LDAP_SERVER_DOWN) << r.err;
  EXPECT_NE(r.err.find("almanac-modify: the connection was lost; going on with a new connection"),
            std::string::npos)
      << r.err;
  size_t lost = 0;
  for (size_t at = r.err.find("no result for"); at != std::string::npos;
       at = r.err.find("no result for", at + 1)) {
    ++lost;
  }
  EXPECT_GE(lost, 1u) << r.err;
  EXPECT_LE(lost, 4u) << r.err;
  std::string out;
  const std::string last = "cn=tool-" + std::to_string(kRecords - 1) + "," + a_->base_dn();
  EXPECT_EQ(a_->ldapsearch({"-b", last, "-s", "base", "1.1"}, &out, true), 0);
}

// Eight threads share a handle bound on A and search without pause; A dies
// under them. Each search gets its entry or LDAP_SERVER_DOWN (it was in
// flight), the handle reconnects to B once, and every thread goes on there.
class RecoveryThreadsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    almanac_test::SlapdOptions o;
    o.ipv6 = false;
    o.people.count = 20;
    a_ = new SlapdServer(o);
    b_ = new SlapdServer(o);
    start_all({a_, b_}, &error_);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(error_.empty()) << "slapd could not start: " << error_; }

  static SlapdServer* a_;
  static SlapdServer* b_;
  static std::string error_;
};

SlapdServer* RecoveryThreadsTest::a_ = nullptr;
SlapdServer* RecoveryThreadsTest::b_ = nullptr;
std::string RecoveryThreadsTest::error_;

TEST_F(RecoveryThreadsTest, EightThreadsReconnectOnce) {
  FaultProxy proxy_b(b_->port());
  ASSERT_TRUE(proxy_b.start()) << proxy_b.error();
  LDAP* ld = ldap_init((a_->host() + " " + proxy_b.host()).c_str(), 0);
  ASSERT_NE(ld, nullptr);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_X_RECOVERY, LDAP_OPT_ON);
  ldap_set_option(ld, LDAP_OPT_X_RECOVERY_KEEP_PASSWORD, LDAP_OPT_ON);
  const std::string dn = almanac_test::person_dn(a_->people(), 2);
  ASSERT_EQ(ldap_simple_bind_s(ld, dn.c_str(), almanac_test::person_password(2).c_str()),
            LDAP_SUCCESS);

  constexpr int kThreads = 8;
  std::atomic<int> before_kill{0};
  std::atomic<bool> killed{false};
  std::atomic<int> odd_codes{0};
  std::vector<int> after_kill(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int successes_after = 0;
      for (int i = 0; i < 2000 && successes_after < 20; ++i) {
        const bool was_killed = killed.load();
        LDAPMessage* res = nullptr;
        int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                   nullptr, nullptr, nullptr, 0, &res);
        ldap_msgfree(res);
        if (rc != LDAP_SUCCESS && rc != LDAP_SERVER_DOWN) odd_codes.fetch_add(1);
        if (rc == LDAP_SUCCESS && !was_killed) before_kill.fetch_add(1);
        if (rc == LDAP_SUCCESS && was_killed) ++successes_after;
      }
      after_kill[t] = successes_after;
    });
  }
  for (int i = 0; i < 6000 && before_kill.load() < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(before_kill.load(), 200);
  a_->kill_hard();
  killed.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(odd_codes.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(after_kill[t], 20) << "thread " << t;
  EXPECT_EQ(proxy_b.connections(), 1);
  int recoveries = -1;
  ldap_get_option(ld, LDAP_OPT_X_RECOVERY_COUNT, &recoveries);
  EXPECT_EQ(recoveries, 1);
  finish_handle(ld);
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL && ALMANAC_HAVE_TLS
