// Kerberos binds against a slapd whose realm is a KDC on loopback, and the
// automatic choice of mechanism on a machine where the GSSAPI mechanism is
// installed: with a ticket GSSAPI binds; without one the bind moves on to
// the next mechanism Cyrus finds acceptable, while a password the server
// refuses ends it at once.
#ifdef ALMANAC_HAVE_SASL

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sasl/sasl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sasl_answers.h"
#include "support/alloc_fault.h"
#include "support/handle_queries.h"
#include "support/handles.h"
#include "support/hook_install.h"
#include "support/kerberos_suite.h"
#include "support/krb5_realm.h"
#include "support/search_text.h"
#include "support/slapd_fixture.h"
#include "support/test_socket.h"
#include "tool_runner.h"

namespace {

using almanac_test::error_text;
using almanac_test::mechanism_of;
using almanac_test::whoami;
using almanac_test::finish_handle;
using almanac_test::v3_handle;
using Answers = almanac_test::SaslAnswers;
constexpr auto answer = almanac_test::answer_sasl;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the lines of text containing every one of the parts.
int count_lines(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// One realm and one slapd for the suite; person i is also principal
// person_uid(i)@EXAMPLE.TEST with the entry's password.
class SaslKerberosTest : public almanac_test::KerberosSuite<SaslKerberosTest> {
 public:
  static void SetUpTestSuite() {
    if (!start_realm({1L, 2L, 3L, 4L}, {3L, 4L})) return;
    std::printf("[ realm    ] KDC issuing tickets after %.2f s\n", realm().start_seconds());
    // Person 4's keytab goes stale: the key changes after it was written.
    std::string out;
    if (realm().run({"kadmin.local", "-r", almanac_test::Krb5Realm::kRealm, "-q",
                     "cpw -pw another-password " + almanac_test::person_uid(4)},
                    &out) != 0) {
      fail_suite("kadmin.local cpw failed: " + out);
      return;
    }
    almanac_test::SlapdOptions o;
    o.people.count = 10000;
    serve_realm(&o);
    o.log_level = "stats";
    server_ = new almanac_test::SlapdServer(o);
    if (!server_->start()) fail_suite("slapd could not start: " + server_->error());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    KerberosSuite::TearDownTestSuite();
  }

 protected:
  static almanac_test::SlapdServer& server() { return *server_; }
  std::string dn(long i) { return "dn:" + almanac_test::person_dn(server().people(), i); }
  Answers person(long i) { return almanac_test::person_answers(i); }

  // Points this process at a copy of the realm's configuration (file, in
  // the realm's directory) that looks for the KDC on port instead.
  void use_kdc_at(int port, const std::string& file) {
    std::string config = read_file(realm().config_path());
    std::string live = "kdc = 127.0.0.1:" + std::to_string(realm().port());
    size_t at = config.find(live);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, live.size(), "kdc = 127.0.0.1:" + std::to_string(port));
    std::string path = realm().dir() + "/" + file;
    std::ofstream(path) << config;
    setenv("KRB5_CONFIG", path.c_str(), 1);
  }

  // A GSSAPI bind on ld that fails with LDAP_LOCAL_ERROR; the seconds it
  // took.
  static double failing_gssapi_bind(LDAP* ld) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_LOCAL_ERROR);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }

 private:
  static inline almanac_test::SlapdServer* server_ = nullptr;
};

TEST_F(SaslKerberosTest, WithATicketGssapiBindsAsTheMappedEntry) {
  ASSERT_TRUE(kinit(1));
  // Chosen from the server's list, and named; by 127.0.0.1 and by
  // localhost (the service principal is built from the host as given).
  struct Case {
    const char* host;
    const char* mechanism;
  };
  for (const Case& c : {Case{"127.0.0.1", nullptr}, Case{"127.0.0.1", "GSSAPI"},
                        Case{"localhost", nullptr}}) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.mechanism != nullptr ? c.mechanism : "(none)"));
    LDAP* ld = ldap_init(c.host, server().port());
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The password answers are there, but the ticket wins.
    Answers a = person(2);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, c.mechanism, nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS)
        << error_text(ld);
    // Chosen from the list, Cyrus prefers GSS-SPNEGO, which negotiates
    // the same Kerberos 5 mechanism.
    std::string mech = mechanism_of(ld);
    if (c.mechanism != nullptr) {
      EXPECT_EQ(mech, c.mechanism);
    } else {
      EXPECT_TRUE(mech == "GSSAPI" || mech == "GSS-SPNEGO") << mech;
    }
    unsigned ssf = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf), LDAP_SUCCESS);
    EXPECT_GE(ssf, 56u);
    EXPECT_EQ(whoami(ld), dn(1));
    finish_handle(ld);
  }
}

TEST_F(SaslKerberosTest, WithoutATicketTheNextMechanismBinds) {
  LDAP* ld = v3_handle(server().port());
  Answers a = person(2);
  ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &a),
            LDAP_SUCCESS)
      << error_text(ld);
  std::string mech = mechanism_of(ld);
  EXPECT_EQ(mech.rfind("SCRAM-", 0), 0u) << mech;
  EXPECT_EQ(whoami(ld), dn(2));
  // GSSAPI named alone has nothing to fall back on: Kerberos's reason.
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, 0, answer, &a),
            LDAP_LOCAL_ERROR);
  EXPECT_NE(error_text(ld).find("No Kerberos credentials"), std::string::npos) << error_text(ld);
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, WhenEveryMechanismFailsTheErrorNamesEachAndWhy) {
  // No ticket, and a procedure that has no password to give.
  LDAP* ld = v3_handle(server().port());
  Answers a;
  a.authcid = almanac_test::person_uid(2);
  auto no_password = [](LDAP*, unsigned, void* defaults, void* interact) -> int {
    auto* answers = static_cast<Answers*>(defaults);
    ++answers->calls;
    for (auto* p = static_cast<sasl_interact_t*>(interact); p->id != SASL_CB_LIST_END; ++p) {
      if (p->id == SASL_CB_AUTHNAME) {
        p->result = answers->authcid.c_str();
        p->len = static_cast<unsigned>(answers->authcid.size());
      }
    }
    return LDAP_SUCCESS;
  };
  int rc = ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, no_password, &a);
  EXPECT_EQ(rc, LDAP_LOCAL_ERROR);
  std::string text = error_text(ld);
  for (const char* part : {"GSSAPI: ", "No Kerberos credentials", "SCRAM-SHA-256: ", "DIGEST-MD5: ",
                           "no answer to the SASL prompt"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  }
  // Never one the default properties exclude (plain text, anonymous).
  for (const char* excluded : {"PLAIN:", "LOGIN:", "ANONYMOUS:"}) {
    EXPECT_EQ(text.find(excluded), std::string::npos) << excluded << " in: " << text;
  }
  EXPECT_TRUE(mechanism_of(ld).empty());
  // The handle is still usable for a bind that can work.
  Answers good = person(2);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &good),
            LDAP_SUCCESS)
      << error_text(ld);
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, AWrongPasswordEndsTheBindAtOnce) {
  LDAP* ld = v3_handle(server().port());
  // A search first, so the connection's number can be found in the log.
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
  std::string before = read_file(server().log_path());
  Answers a = person(2);
  a.password = "not-the-password";
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &a),
            LDAP_INVALID_CREDENTIALS);
  EXPECT_NE(error_text(ld).find("SASL"), std::string::npos) << error_text(ld);
  EXPECT_EQ(error_text(ld).find("GSSAPI"), std::string::npos) << error_text(ld);
  finish_handle(ld);
  // slapd logs each bind's outcome; the connection saw one bind result
  // with 49 and no other bind ended, successfully or not.
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = read_file(server().log_path()).substr(before.size());
    if (log.find("closed") != std::string::npos) break;
    usleep(20000);
  }
  EXPECT_EQ(count_lines(log, {"RESULT tag=97 err=49"}), 1) << log;
  EXPECT_EQ(count_lines(log, {"RESULT tag=97"}) - count_lines(log, {"RESULT tag=97 err=14"}), 1)
      << log;
}

TEST_F(SaslKerberosTest, KeytabInsteadOfATicket) {
  // Person 3's keys are in a keytab: kinit from it, and the bind uses the
  // ticket.
  ASSERT_TRUE(realm().kinit(almanac_test::person_uid(3), "", ccache_,
                            realm().dir() + "/person3.keytab"))
      << realm().error();
  LDAP* ld = v3_handle(server().port());
  ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                         nullptr, nullptr),
            LDAP_SUCCESS)
      << error_text(ld);
  EXPECT_EQ(whoami(ld), dn(3));
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, ToolsChooseTheSameWayAndMatchLdapwhoami) {
  std::string pw = realm().dir() + "/tool-password";
  std::ofstream(pw) << almanac_test::person_password(2);
  chmod(pw.c_str(), 0600);
  std::string url = server().url();
  // No ticket, no -Y: the tool binds with a password mechanism.
  almanac_test::ToolRun r = almanac_test::run_tool(
      "almanac-whoami", {"-H", url, "-U", almanac_test::person_uid(2), "-y", pw}, realm().dir());
  ASSERT_EQ(r.status, 0) << r.err << server().log_tail();
  EXPECT_EQ(r.out, dn(2) + "\n");
  EXPECT_NE(r.err.find("SASL/SCRAM-"), std::string::npos) << r.err;
  // With a ticket, GSSAPI, chosen or named, printing what ldapwhoami
  // prints (-N: ldapwhoami would otherwise put this machine's name in the
  // service principal).
  ASSERT_TRUE(kinit(1));
  for (const std::vector<std::string>& mech :
       {std::vector<std::string>{}, std::vector<std::string>{"-Y", "GSSAPI"}}) {
    std::vector<std::string> args = {"-H", url, "-Q"};
    args.insert(args.end(), mech.begin(), mech.end());
    r = almanac_test::run_tool("almanac-whoami", args, realm().dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dn(1) + "\n");
  }
  std::string theirs_out = realm().dir() + "/ldapwhoami.out";
  ASSERT_EQ(almanac_test::run_program({"ldapwhoami", "-N", "-Q", "-Y", "GSSAPI", "-H", url}, "",
                                      theirs_out, 60, {"LDAPNOINIT=1"}),
            0)
      << read_file(theirs_out);
  EXPECT_EQ(r.out, read_file(theirs_out));
}

TEST_F(SaslKerberosTest, TenThousandEntriesThroughTheKerberosLayerEqualTheClearSearch) {
  LDAP* clear = v3_handle(server().port());
  ASSERT_EQ(ldap_simple_bind_s(clear, almanac_test::person_dn(server().people(), 1).c_str(),
                               almanac_test::person_password(1).c_str()),
            LDAP_SUCCESS);
  std::vector<std::string> want;
  ASSERT_EQ(almanac_test::search_all(clear, server().base_dn(), &want), LDAP_SUCCESS);
  finish_handle(clear);
  ASSERT_GT(want.size(), 10000u);
  ASSERT_TRUE(kinit(1));
  // Confidentiality (the default) and integrity only.
  for (const char* props : {"minssf=56", "maxssf=1"}) {
    SCOPED_TRACE(props);
    LDAP* ld = v3_handle(server().port());
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, props), LDAP_SUCCESS);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_SUCCESS)
        << error_text(ld);
    unsigned ssf = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf), LDAP_SUCCESS);
    EXPECT_GE(ssf, 1u);
    std::vector<std::string> got;
    int rc = almanac_test::search_all(ld, server().base_dn(), &got);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(rc, LDAP_SUCCESS) << error_text(ld);
    finish_handle(ld);
  }
}

TEST_F(SaslKerberosTest, AServicePrincipalTheKdcDoesNotKnowIsRefusedWithKerberosReason) {
  if (!server().has_ipv6()) GTEST_SKIP() << "no IPv6 loopback: ldap/::1 cannot be asked for";
  ASSERT_TRUE(kinit(1));
  // By [::1] the service principal is ldap/::1, which the realm lacks.
  LDAP* ld = ldap_init("[::1]", server().port());
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                         nullptr, nullptr),
            LDAP_LOCAL_ERROR);
  EXPECT_NE(error_text(ld).find("not found in Kerberos database"), std::string::npos)
      << error_text(ld);
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, AKdcThatDoesNotAnswerFailsInBoundedTimeWithKerberosReason) {
  ASSERT_TRUE(kinit(1));
  // The ticket-granting ticket is in the cache, but the service ticket must
  // come from a KDC: this configuration names a port where none listens.
  ASSERT_NO_FATAL_FAILURE(use_kdc_at(almanac_test::free_port(), "krb5-dead-kdc.conf"));
  LDAP* ld = v3_handle(server().port());
  double seconds = failing_gssapi_bind(ld);
  EXPECT_NE(error_text(ld).find("Cannot contact any KDC"), std::string::npos) << error_text(ld);
  EXPECT_LT(seconds, 30.0);
  std::printf("[ realm    ] GSSAPI bind with no KDC answering failed after %.2f s\n", seconds);
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, AnExpiredTicketIsRefusedWithKerberosReason) {
  std::string out;
  ASSERT_EQ(realm().run({"kinit", "-l", "2s", "-c", "FILE:" + ccache_, almanac_test::person_uid(1)},
                        &out, almanac_test::person_password(1) + "\n"),
            0)
      << out;
  ::sleep(3);
  LDAP* ld = v3_handle(server().port());
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                         nullptr, nullptr),
            LDAP_LOCAL_ERROR);
  EXPECT_NE(error_text(ld).find("expired"), std::string::npos) << error_text(ld);
  EXPECT_EQ(whoami(ld), "");
  finish_handle(ld);
}

TEST_F(SaslKerberosTest, AClientKeytabBindsAndAStaleOneIsRefusedWithKerberosReason) {
  // No ticket: the mechanism gets one itself from KRB5_CLIENT_KTNAME.
  struct Case {
    long person;
    bool binds;
  };
  for (const Case& c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.person);
    ::unlink(ccache_.c_str());
    std::string keytab = realm().dir() + "/person" + std::to_string(c.person) + ".keytab";
    setenv("KRB5_CLIENT_KTNAME", keytab.c_str(), 1);
    LDAP* ld = v3_handle(server().port());
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                          nullptr, nullptr);
    if (c.binds) {
      EXPECT_EQ(rc, LDAP_SUCCESS) << error_text(ld);
      EXPECT_EQ(whoami(ld), dn(c.person));
    } else {
      // The KDC's answer no longer opens with the keytab's key.
      EXPECT_EQ(rc, LDAP_LOCAL_ERROR);
      std::string text = error_text(ld);
      EXPECT_TRUE(text.find("Preauthentication failed") != std::string::npos ||
                  text.find("Password incorrect") != std::string::npos ||
                  text.find("integrity check failed") != std::string::npos)
          << text;
      EXPECT_EQ(whoami(ld), "");
    }
    finish_handle(ld);
  }
}

TEST_F(SaslKerberosTest, AKdcThatNeverAnswersFailsInBoundedTimeWithKerberosReason) {
  // A KDC address that takes TCP connections and UDP datagrams and says
  // nothing. The ticket-granting ticket is in the cache; the service
  // ticket must come from there.
  ASSERT_TRUE(kinit(1));
  int port = 0;
  std::string why;
  almanac_test::test_socket::Handle tcp = almanac_test::test_socket::listen_loopback(&port, &why);
  ASSERT_NE(tcp, almanac_test::test_socket::kNone) << why;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_NO_FATAL_FAILURE(use_kdc_at(port, "krb5-silent-kdc.conf"));
  LDAP* ld = v3_handle(server().port());
  double seconds = failing_gssapi_bind(ld);
  EXPECT_NE(error_text(ld).find("KDC"), std::string::npos) << error_text(ld);
  EXPECT_LT(seconds, 60.0);
  std::printf("[ realm    ] GSSAPI bind with a silent KDC failed after %.2f s: %s\n", seconds,
              error_text(ld).c_str());
  finish_handle(ld);
  ::close(udp);
  almanac_test::test_socket::close_socket(tcp);
}

TEST_F(SaslKerberosTest, WithCanonicalisationTheServiceNameComesFromTheAddress) {
  ASSERT_TRUE(kinit(1));
  // By 127.0.0.1 the service is ldap/127.0.0.1; looked up, the address
  // gives localhost (the realm knows both). The ticket cache tells which
  // service tickets were asked for.
  auto tickets = [&] {
    std::string out;
    realm().run({"klist", "-c", "FILE:" + ccache_}, &out);
    return out;
  };
  for (bool lookup : {false, true}) {
    SCOPED_TRACE(lookup ? "looked up" : "as given");
    LDAP* ld = v3_handle(server().port());
    if (lookup) ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_OFF), LDAP_SUCCESS);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), dn(1));
    finish_handle(ld);
    std::string list = tickets();
    EXPECT_NE(list.find("ldap/127.0.0.1@"), std::string::npos) << list;
    EXPECT_EQ(list.find("ldap/localhost@") != std::string::npos, lookup) << list;
  }
}

// Every allocation of the library's own during a GSSAPI bind with a
// ticket, and the search through its layer, fails in turn.
TEST_F(SaslKerberosTest, AllocationFailuresDuringAGssapiBind) {
  ASSERT_TRUE(kinit(1));
  {
    LDAP* warm = v3_handle(server().port());
    ASSERT_EQ(ldap_sasl_interactive_bind_s(warm, nullptr, "GSSAPI", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_SUCCESS)
        << error_text(warm);
    finish_handle(warm);
  }
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long crossed = almanac_test::alloc_sweep([&](long) {
    LDAP* ld = almanac_test::v3_handle_or_null(server().port());
    if (ld == nullptr) return;
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                          LDAP_SASL_QUIET, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
      LDAPMessage* res = nullptr;
      rc = ldap_search_ext_s(ld, almanac_test::person_dn(server().people(), 1).c_str(),
                             LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                             &res);
      ldap_msgfree(res);
    }
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY || rc == LDAP_SERVER_DOWN ||
                rc == LDAP_CONNECT_ERROR || rc == LDAP_ENCODING_ERROR ||
                rc == LDAP_DECODING_ERROR || rc == LDAP_LOCAL_ERROR)
        << rc << " " << error_text(ld);
    finish_handle(ld);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(crossed, 10);
}

// Every allocation of the library's own during a bind that falls back
// from the Kerberos mechanisms (no ticket) to SCRAM fails in turn.
TEST_F(SaslKerberosTest, AllocationFailuresDuringAFallback) {
  {
    LDAP* warm = v3_handle(server().port());
    Answers a = person(2);
    ASSERT_EQ(ldap_sasl_interactive_bind_s(warm, nullptr, nullptr, nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS);
    finish_handle(warm);
  }
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long crossed = almanac_test::alloc_sweep([&](long) {
    LDAP* ld = almanac_test::v3_handle_or_null(server().port());
    if (ld == nullptr) return;
    Answers a = person(2);
    int rc = ldap_sasl_interactive_bind_s(ld, nullptr, nullptr, nullptr, nullptr, 0, answer, &a);
    if (rc == LDAP_SUCCESS) {
      // Reading the option copies the name, which may fail here too.
      std::string mech = mechanism_of(ld);
      EXPECT_TRUE(mech.empty() || mech.rfind("SCRAM-", 0) == 0) << mech;
    } else {
      EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ||
                  rc == LDAP_ENCODING_ERROR || rc == LDAP_DECODING_ERROR ||
                  rc == LDAP_LOCAL_ERROR || rc == LDAP_AUTH_UNKNOWN)
          << rc << " " << error_text(ld);
    }
    finish_handle(ld);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(crossed, 10);
}

// The same realm and server for the thread tests, which the thread
// sanitizer stage runs on their own.
class SaslKerberosThreadsTest : public SaslKerberosTest {};

TEST_F(SaslKerberosThreadsTest, EightGssapiBindsAtOnceOnSeparateHandles) {
  ASSERT_TRUE(kinit(1));
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> outcome(kThreads);
  std::vector<std::thread> threads;
  const std::string base = almanac_test::person_dn(server().people(), 1);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LDAP* ld = ldap_init("127.0.0.1", server().port());
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      // Start together, so that the binds overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr,
                                            LDAP_SASL_QUIET, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        outcome[t] = "bind " + std::to_string(rc) + " " + error_text(ld);
      } else {
        unsigned ssf = 0;
        ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf);
        LDAPMessage* res = nullptr;
        rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                               nullptr, nullptr, 0, &res);
        int entries = ldap_count_entries(ld, res);
        ldap_msgfree(res);
        outcome[t] = whoami(ld) + " ssf>=56:" + (ssf >= 56 ? "yes" : "no") +
                     " search:" + std::to_string(rc) + "/" + std::to_string(entries);
      }
      finish_handle(ld);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(outcome[t], dn(1) + " ssf>=56:yes search:0/1") << "thread " << t;
  }
}

}  // namespace

#endif  // ALMANAC_HAVE_SASL
