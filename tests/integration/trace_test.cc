// The protocol trace against real servers: a failing bind, a referral
// chase, a StartTLS that fails on the certificate, eight threads writing at
// once, the tools' -d and ALMANAC_TRACE, and, last, a look through every
// line these tests produced for the passwords they used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/sasl_answers.h"
#include "integration/tool_runner.h"
#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

using almanac_test::SlapdServer;
using almanac_test::start_all;

// The base DN under which every DN in these tests is built; the expected trace lines spell out
// "cn=admin,dc=example,dc=com" literally, so changing it means changing those strings too.
const std::string kSuffix = "dc=example,dc=com";
// Every password these tests send; none may appear in any trace.
const std::string kAdminPassword = "Adm1n-tr4ce-S3cret";
// Used by the failed bind and by the tool run with -d 2; its 18 characters appear in the expected
// "(18 bytes hidden)" of the bind line.
const std::string kWrongPassword = "Wr0ng-tr4ce-S3cret";
const std::string kAddedPassword = "Add3d-tr4ce-S3cret";
const std::string kReplacedPassword = "R3pl4ced-tr4ce-S3cret";
const std::string kModifyNewPassword = "PwM0d-tr4ce-S3cret";
// The index handed to person_uid and person_password for the SASL PLAIN bind; that person's
// password joins the secrets NoPasswordInAnyTrace looks for.
const long kSaslPerson = 3;

// Lines of one test, and of all tests of this file together.
struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  // Joins the lines under the lock, each followed by a newline. An entry may itself hold many
  // lines, because two tests keep a whole captured standard error as one entry.
  std::string text() {
    std::lock_guard<std::mutex> g(m);
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
};
// Filled by every test and never cleared. NoPasswordInAnyTrace reads it and sees only what tests
// run before it added.
Recorder g_every_line;

// Appends to the test's own recorder, then to the file-wide one; the two locks are taken one after
// the other and never held together.
void keep(Recorder* r, const std::string& line) {
  {
    std::lock_guard<std::mutex> g(r->m);
    r->lines.push_back(line);
  }
  std::lock_guard<std::mutex> g(g_every_line.m);
  g_every_line.lines.push_back(line);
}

// The trace callback installed by traced; arg is the Recorder given as LDAP_OPT_X_TRACE_ARGUMENT,
// and each line is copied into a std::string there.
void LDAP_CALLBACK record(LDAP*, const char* line, void* arg) {
  keep(static_cast<Recorder*>(arg), line);
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Two servers shared by every test of the suite: main_ serves the tests, and far_ is only the
// target of main_'s referral.
class TraceTest : public ::testing::Test {
 public:
  // far_ is created before main_'s LDIF is built, because the referral entry on main_ names
  // far_->url(). main_ gets 200 people (EightThreads expects entries=200), TLS and SASL. Start-up
  // errors land in error_ rather than failing here, so that SetUp can report them per test.
  static void SetUpTestSuite() {
    far_ = new SlapdServer();
    main_ = new SlapdServer();
    far_->options().ldif =
        "dn: ou=far," + kSuffix + "\nobjectClass: organizationalUnit\nou: far\n\n";
    auto& o = main_->options();
    o.admin_password = kAdminPassword;
    o.people.count = 200;
    o.tls.enabled = true;
    o.sasl.enabled = true;
    // Lets PLAIN be offered without a security layer; the client sets the same at the SASL bind.
    o.sasl.secprops = "none";
    o.ldif = almanac_test::referral_ldif("ou=moved," + kSuffix, far_->url() + "/ou=far," + kSuffix);
    start_all({far_, main_}, &error_);
  }
  static void TearDownTestSuite() {
    delete main_;
    delete far_;
    main_ = far_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(error_.empty()) << "slapd could not start: " << error_; }

  // The default level is the one whose hex dump FailedBind checks; ReferralChase passes
  // LDAP_TRACE_EVENTS and checks there is none. EXPECT rather than ASSERT is used because ASSERT_*
  // cannot return a value. Level, callback and argument are set before any operation, so the
  // connect line is caught.
  static LDAP* traced(const std::string& host, Recorder* r, int level = LDAP_TRACE_MESSAGES) {
    LDAP* ld = ldap_init(host.c_str(), 0);
    EXPECT_NE(ld, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_LEVEL, &level), 0);
    EXPECT_EQ(
        ldap_set_option(ld, LDAP_OPT_X_TRACE_FUNCTION, reinterpret_cast<const void*>(&record)), 0);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TRACE_ARGUMENT, r), 0);
    return ld;
  }

  // Where the stderr capture file is written and where the tools run; the current directory when
  // ALMANAC_BINARY_DIR is unset.
  static std::string work_dir() {
    const char* dir = std::getenv("ALMANAC_BINARY_DIR");
    return dir != nullptr ? dir : ".";
  }

  static SlapdServer* main_;
  static SlapdServer* far_;
  static std::string error_;
};

SlapdServer* TraceTest::main_ = nullptr;
SlapdServer* TraceTest::far_ = nullptr;
std::string TraceTest::error_;

TEST_F(TraceTest, FailedBindShowsTheServersCodeAndText) {
  Recorder r;
  LDAP* ld = traced(main_->host(), &r);
  // Wrong password gives result 49; this is message #1, the "not a dn" bind is #2 and the unbind
  // #3, because IDs count up per handle.
  EXPECT_EQ(ldap_simple_bind_s(ld, main_->admin_dn().c_str(), kWrongPassword.c_str()),
            LDAP_INVALID_CREDENTIALS);
  // A name that is not a DN: the server says why in its text.
  EXPECT_EQ(ldap_simple_bind_s(ld, "not a dn", kWrongPassword.c_str()), LDAP_INVALID_DN_SYNTAX);
  ldap_unbind(ld);
  const std::string text = r.text();
  const std::string port = std::to_string(main_->port());
  EXPECT_TRUE(has(text, "connected to 127.0.0.1:" + port + " (127.0.0.1:" + port + ") in "))
      << text;
  // The password shows only as its length: kWrongPassword has 18 characters, so the line ends "(18
  // bytes hidden)".
  EXPECT_TRUE(has(text, "-> 127.0.0.1:" + port +
                            " #1 bind v3 dn=\"cn=admin,dc=example,dc=com\" simple password (" +
                            std::to_string(kWrongPassword.size()) + " bytes hidden)"))
      << text;
  EXPECT_TRUE(has(text, "<- 127.0.0.1:" + port + " #1 bind result 49 (Invalid credentials) after "))
      << text;
  EXPECT_TRUE(has(text, "#2 bind result 34 (Invalid DN syntax) text=\"invalid DN\" after "))
      << text;
  EXPECT_TRUE(has(text, "-> 127.0.0.1:" + port + " #3 unbind")) << text;
  // Only after ldap_unbind is the close line written, so the text is taken after the unbind.
  EXPECT_TRUE(has(text, "connection to 127.0.0.1:" + port + " closed after an unbind")) << text;
  // The dump at level 2: one line per 16 bytes, the password left out.
  EXPECT_TRUE(std::regex_search(text, std::regex("#1   0000  02 01 01 60 [0-9a-f ]{30,}"))) << text;
}

TEST_F(TraceTest, ReferralChaseShowsEachHop) {
  Recorder r;
  LDAP* ld = traced(main_->host(), &r, LDAP_TRACE_EVENTS);
  LDAPMessage* res = nullptr;
  // ou=moved on main_ is a referral entry, and the library chases it to far_. The chased search
  // gets #2, and the anonymous bind on the new connection gets #3, so the bind's ID is higher than
  // the search it precedes on the wire.
  EXPECT_EQ(ldap_search_ext_s(ld, ("ou=moved," + kSuffix).c_str(), LDAP_SCOPE_BASE,
                              "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  ldap_unbind(ld);
  const std::string text = r.text();
  const std::string far = std::to_string(far_->port());
  EXPECT_TRUE(has(text, "#1 search result 10 (Referral received) matched=\"ou=moved," + kSuffix +
                            "\" referrals=\"" + far_->url() + "/ou=far," + kSuffix))
      << text;
  EXPECT_TRUE(has(text, "referral hop 1 for #1: following \"" + far_->url() + "/ou=far," + kSuffix))
      << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex("referral hop 1 for #1: following \"[^\"]*\" as #2")))
      << text;
  EXPECT_TRUE(has(text, "connected to 127.0.0.1:" + far + " (127.0.0.1:" + far + ")")) << text;
  EXPECT_TRUE(has(text, "binding the referral connection to 127.0.0.1:" + far + " anonymously"))
      << text;
  // An anonymous referral bind has an empty password, so it is reported as "0 bytes hidden".
  EXPECT_TRUE(
      has(text, "-> 127.0.0.1:" + far + " #3 bind v3 dn=\"\" simple password (0 bytes hidden)"))
      << text;
  EXPECT_TRUE(
      has(text, "-> 127.0.0.1:" + far + " #2 search base=\"ou=far," + kSuffix + "\" scope=base"))
      << text;
  EXPECT_TRUE(has(text, "<- 127.0.0.1:" + far + " #2 entry dn=\"ou=far," + kSuffix + "\"")) << text;
  EXPECT_TRUE(has(
      text, "<- 127.0.0.1:" + far + " #2 search result 0 (Success) entries=1 references=0 after "))
      << text;
  // Level 1 has no dump.
  EXPECT_FALSE(std::regex_search(text, std::regex("#[0-9]+   0000  "))) << text;
}

TEST_F(TraceTest, StartTlsFailureShowsTheCertificateReason) {
  Recorder r;
  LDAP* ld = traced(main_->host(), &r, LDAP_TRACE_EVENTS);
  // The test CA is not among the system's: the server's certificate fails.
  EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  ldap_unbind(ld);
  std::string text = r.text();
  EXPECT_TRUE(has(text, "#1 extended 1.3.6.1.4.1.1466.20037")) << text;
  EXPECT_TRUE(has(text, "#1 extended result 0 (Success)")) << text;
  EXPECT_TRUE(has(text, "StartTLS accepted")) << text;
  EXPECT_TRUE(has(text, "TLS handshake with 127.0.0.1 failed: certificate verify failed: "))
      << text;
  EXPECT_TRUE(has(text, "StartTLS failed: the connection is closed")) << text;

  // With the CA, over ldaps: what the session is.
  Recorder ok;
  ld = traced(main_->ldaps_url().substr(8), &ok, LDAP_TRACE_EVENTS);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, (main_->pki_dir() + "/ca.crt").c_str()),
            0);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind(ld);
  text = ok.text();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          "TLS established with 127\\.0\\.0\\.1: TLSv1\\.[23], cipher [A-Z0-9_-]+, new session, "
          "certificate check done, in [0-9]+\\.[0-9]{3} ms")))
      << text;
}

TEST_F(TraceTest, SecretsOfEveryOperationAreHidden) {
  Recorder r;
  LDAP* ld = traced(main_->host(), &r);
  ASSERT_EQ(ldap_simple_bind_s(ld, main_->admin_dn().c_str(), kAdminPassword.c_str()),
            LDAP_SUCCESS);
  const std::string dn = "uid=traced," + kSuffix;
  // Kept as char arrays because LDAPMod's type and value pointers are non-const.
  char oc_attr[] = "objectClass", pw_attr[] = "userPassword", uid_attr[] = "uid", cn_attr[] = "cn",
       sn_attr[] = "sn";
  char top[] = "inetOrgPerson", uid[] = "traced", name[] = "Traced";
  std::string added = kAddedPassword;
  char* oc_vals[] = {top, nullptr};
  char* uid_vals[] = {uid, nullptr};
  char* name_vals[] = {name, nullptr};
  char* pw_vals[] = {added.data(), nullptr};
  // Each LDAPMod is {operation, attribute, value list}; the password is one value, so the add line
  // shows "userPassword(1, 18 bytes hidden)".
  LDAPMod oc{LDAP_MOD_ADD, oc_attr, {oc_vals}}, u{LDAP_MOD_ADD, uid_attr, {uid_vals}},
      cn{LDAP_MOD_ADD, cn_attr, {name_vals}}, sn{LDAP_MOD_ADD, sn_attr, {name_vals}},
      pw{LDAP_MOD_ADD, pw_attr, {pw_vals}};
  LDAPMod* add_mods[] = {&oc, &u, &cn, &sn, &pw, nullptr};
  ASSERT_EQ(ldap_add_ext_s(ld, dn.c_str(), add_mods, nullptr, nullptr), LDAP_SUCCESS);
  std::string replaced = kReplacedPassword;
  char* rep_vals[] = {replaced.data(), nullptr};
  LDAPMod rep{LDAP_MOD_REPLACE, pw_attr, {rep_vals}};
  LDAPMod* mod_mods[] = {&rep, nullptr};
  ASSERT_EQ(ldap_modify_ext_s(ld, dn.c_str(), mod_mods, nullptr, nullptr), LDAP_SUCCESS);
  // Compares against the replaced value, which the modify just stored, so the expected result is
  // LDAP_COMPARE_TRUE.
  struct berval value = {static_cast<ber_len_t>(replaced.size()), replaced.data()};
  EXPECT_EQ(ldap_compare_ext_s(ld, dn.c_str(), "userPassword", &value, nullptr, nullptr),
            LDAP_COMPARE_TRUE);
  // The administrator reads the value back: it comes in the entry.
  LDAPMessage* res = nullptr;
  // A filter carrying the password tests the hiding of assertion values in search lines.
  std::string filter = "(userPassword=" + replaced + ")";
  EXPECT_EQ(ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter.c_str(), nullptr, 0, nullptr,
                              nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  struct berval user = {static_cast<ber_len_t>(dn.size()), const_cast<char*>(dn.data())};
  struct berval old_pw = {static_cast<ber_len_t>(replaced.size()), replaced.data()};
  std::string next = kModifyNewPassword;
  struct berval new_pw = {static_cast<ber_len_t>(next.size()), next.data()};
  struct berval generated = {0, nullptr};
  // The old-and-new password change; a generated value is freed even though none is expected here.
  EXPECT_EQ(ldap_passwd_s(ld, &user, &old_pw, &new_pw, &generated, nullptr, nullptr), LDAP_SUCCESS);
  ldap_memfree(generated.bv_val);
  // A password generated by the server comes back in the response.
  struct berval made = {0, nullptr};
  // With neither old nor new password, the server makes one and returns it. It is copied with
  // bv_len and later searched for in the trace.
  EXPECT_EQ(ldap_passwd_s(ld, &user, nullptr, nullptr, &made, nullptr, nullptr), LDAP_SUCCESS);
  std::string server_made(made.bv_val != nullptr ? made.bv_val : "", made.bv_len);
  ldap_memfree(made.bv_val);
  EXPECT_EQ(ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind(ld);

  // SASL PLAIN carries the password in its credentials.
  ld = traced(main_->host(), &r);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "none"), 0);
  almanac_test::SaslAnswers a;
  a.authcid = almanac_test::person_uid(kSaslPerson);
  a.password = almanac_test::person_password(kSaslPerson);
  EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "PLAIN", nullptr, nullptr, LDAP_SASL_QUIET,
                                         almanac_test::answer_sasl, &a),
            LDAP_SUCCESS);
  ldap_unbind(ld);

  const std::string text = r.text();
  EXPECT_TRUE(has(text, "add dn=\"" + dn + "\" objectClass(1),uid(1),cn(1),sn(1),userPassword(1, " +
                            std::to_string(kAddedPassword.size()) + " bytes hidden)"))
      << text;
  // The checks end at "(" so only the presence of the hidden marker is pinned, not its wording.
  EXPECT_TRUE(has(text, "modify dn=\"" + dn + "\" replace userPassword(1, ")) << text;
  EXPECT_TRUE(has(text, "compare dn=\"" + dn + "\" userPassword=(")) << text;
  EXPECT_TRUE(has(text, "filter=(userPassword=(")) << text;
  EXPECT_TRUE(has(text, "extended 1.3.6.1.4.1.4203.1.11.1 value (")) << text;
  EXPECT_TRUE(has(text, "sasl mechanism=PLAIN credentials (")) << text;
  EXPECT_TRUE(has(text, "SASL: mechanism PLAIN chosen")) << text;
  EXPECT_TRUE(has(text, "SASL bind with PLAIN done: security layer strength 0 (no layer)")) << text;
  // An empty string is found in any text, so the check after this would fail for the wrong reason.
  ASSERT_FALSE(server_made.empty());
  EXPECT_FALSE(has(text, server_made)) << text;
}

TEST_F(TraceTest, EightThreadsKeepEveryLineWhole) {
  // The default writer, standard error, is what is checked: it is
  // redirected to a file for the run.
  const std::string path = work_dir() + "/trace-threads.err";
  // Flushes before swapping descriptors so that output buffered earlier goes to the real standard
  // error, not into the file.
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(saved, 0);
  // After dup2, descriptor 2 refers to the file, so closing the original descriptor leaves the
  // capture open.
  dup2(file, 2);
  close(file);
  std::vector<std::thread> threads;
  // Starts at -1 so a thread that never stored its result fails the check; each thread writes only
  // its own slot.
  std::vector<int> outcomes(8, -1);
  for (int t = 0; t < 8; ++t) {
    // No trace function is set on these handles, so the trace goes to the default writer, standard
    // error, which is now the file.
    threads.emplace_back([t, &outcomes] {
      LDAP* ld = ldap_init(main_->host().c_str(), 0);
      int version = LDAP_VERSION3, level = LDAP_TRACE_MESSAGES;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      ldap_set_option(ld, LDAP_OPT_X_TRACE_LEVEL, &level);
      int rc = ldap_simple_bind_s(ld, main_->admin_dn().c_str(), kAdminPassword.c_str());
      // Up to three searches, stopping at the first failure, whose code then becomes the outcome.
      for (int k = 0; rc == LDAP_SUCCESS && k < 3; ++k) {
        LDAPMessage* res = nullptr;
        char cn[] = "cn";
        char* attrs[] = {cn, nullptr};
        rc = ldap_search_ext_s(ld, ("ou=people," + kSuffix).c_str(), LDAP_SCOPE_ONELEVEL,
                               "(objectClass=*)", attrs, 0, nullptr, nullptr, nullptr, 0, &res);
        ldap_msgfree(res);
      }
      outcomes[t] = rc;
      ldap_unbind(ld);
    });
  }
  for (std::thread& t : threads) t.join();
  // Flushed again before restoring, so every trace byte is in the file before it is read.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  for (int rc : outcomes) EXPECT_EQ(rc, LDAP_SUCCESS);
  const std::string text = almanac_test::read_whole(path);
  unlink(path.c_str());
  // Every line is one of the trace's own, complete, from one handle.
  const std::regex whole(
      "ldap 0x[0-9a-f]+: ("
      "(-> |<- )127\\.0\\.0\\.1:[0-9]+ #[0-9]+ .* \\[[0-9]+ bytes\\]"
      "|#[0-9]+   [0-9a-f]{4}  (\\(hidden\\)|[0-9a-f ]{49} .{1,16}|\\([0-9]+ bytes hidden\\))"
      "|connected to .* in [0-9.]+ ms"
      "|connection to .* closed.*)");
  size_t lines = 0, responses = 0;
  std::set<std::string> handles;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line not ended";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lines;
    // A second "ldap 0x" inside a line would mean two writes interleaved, even if the whole still
    // matched.
    ASSERT_TRUE(std::regex_match(line, whole) && line.find("ldap 0x", 1) == std::string::npos)
        << "line " << lines << ": " << line;
    // The handle prefix, up to the first colon, is collected to show that all eight handles wrote.
    handles.insert(line.substr(0, line.find(':')));
    if (has(line, "search result 0 (Success) entries=200 ")) ++responses;
  }
  EXPECT_EQ(handles.size(), 8u);
  // 8 threads × 3 searches = 24 successful responses, each with all 200 people.
  EXPECT_EQ(responses, 24u);
  Recorder r;
  // The whole captured file goes in as a single entry, so NoPasswordInAnyTrace also scans what the
  // threads wrote.
  keep(&r, text);
}

TEST_F(TraceTest, ToolsTraceWithDAndTheEnvironment) {
  const std::string dir = work_dir();
  // Level 2 from -d gives both the result line and the hex dump; the wrong password tests hiding
  // in a tool's output.
  almanac_test::ToolRun run = almanac_test::run_tool(
      "almanac-whoami",
      {"-H", main_->url(), "-d", "2", "-D", main_->admin_dn(), "-w", kWrongPassword}, dir);
  EXPECT_EQ(run.status, LDAP_INVALID_CREDENTIALS) << run.err;
  EXPECT_TRUE(has(run.err, "#1 bind result 49 (Invalid credentials)")) << run.err;
  EXPECT_TRUE(has(run.err, "#1   0000  02 01 01 60 ")) << run.err;
  Recorder tools;
  keep(&tools, run.err);

  // A non-numeric -d is rejected with a non-zero status and the stated message.
  run = almanac_test::run_tool("almanac-whoami", {"-H", main_->url(), "-d", "many"}, dir);
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "the trace level must be a number: many")) << run.err;

  // A word for a level is level 1, for every program using the library.
  setenv("ALMANAC_TRACE", "please", 1);
  run = almanac_test::run_tool(
      "almanac-whoami", {"-H", main_->url(), "-D", main_->admin_dn(), "-w", kAdminPassword}, dir);
  // Unset right after the run so that later tests in this process see no ALMANAC_TRACE.
  unsetenv("ALMANAC_TRACE");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "#1 bind result 0 (Success)")) << run.err;
  // Level 1 has result lines but no dump.
  EXPECT_FALSE(has(run.err, "#1   0000  ")) << run.err;
  keep(&tools, run.err);
}

// Last of the file: every line the tests above produced, read for the
// passwords they used, as text and as the dump's bytes (which may be cut
// over two dump lines, so each message's dump is put back together).
TEST_F(TraceTest, NoPasswordInAnyTrace) {
  std::vector<std::string> secrets = {
      kAdminPassword,    kWrongPassword,     kAddedPassword,
      kReplacedPassword, kModifyNewPassword, almanac_test::person_password(kSaslPerson)};
  // Held for the whole test; more than 50 lines shows that the earlier tests did run first.
  std::lock_guard<std::mutex> g(g_every_line.m);
  ASSERT_GT(g_every_line.lines.size(), 50u);
  std::string text;
  std::string dumped;  // the bytes of every dump, a NUL between messages
  // Group 1 is the offset and group 2 the 49-character hex column of 16 bytes.
  const std::regex dump_line("#[0-9]+   ([0-9a-f]{4})  ([0-9a-f ]{49}) .*");
  for (const std::string& chunk : g_every_line.lines) {
    text += chunk + "\n";
    size_t start = 0;
    while (start < chunk.size()) {
      size_t end = chunk.find('\n', start);
      if (end == std::string::npos) end = chunk.size();
      const std::string line = chunk.substr(start, end - start);
      start = end + 1;
      // Lines without ": #" are skipped entirely. Lines with it that are not dump lines add a NUL,
      // so bytes of different messages are never joined.
      const size_t colon = line.find(": #");
      std::smatch m;
      if (colon == std::string::npos) continue;
      const std::string rest = line.substr(colon + 2);
      if (!std::regex_match(rest, m, dump_line)) {
        dumped += '\0';
        continue;
      }
      // Offset 0000 starts a new message, so a NUL is placed before it. The following lines of the
      // same message append directly, and a password cut across two dump lines is found whole.
      if (m[1] == "0000") dumped += '\0';
      const std::string hex = m[2];
      // Each non-space character begins a two-digit byte, and i then skips its second digit; "02
      // 01 01 60" yields bytes 0x02, 0x01, 0x01, 0x60.
      for (size_t i = 0; i + 1 < hex.size(); ++i) {
        if (hex[i] == ' ') continue;
        dumped += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        ++i;
      }
    }
  }
  // Shows the dump lines were actually parsed, so the empty result of the dump search means
  // something.
  ASSERT_GT(dumped.size(), 1000u);
  for (const std::string& s : secrets) {
    EXPECT_FALSE(has(text, s)) << s;
    EXPECT_FALSE(has(dumped, s)) << s << " is in a dump";
  }
}

}  // namespace
