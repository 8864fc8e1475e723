// A private OpenLDAP slapd for integration tests and benchmarks.
//
// Each SlapdServer owns a fresh temporary directory holding its generated
// configuration, an mdb database loaded offline with slapadd, its log and
// its PID. It listens on 127.0.0.1 (and [::1] when the machine has IPv6
// loopback) at a free port, runs as the calling user (root or not), and is
// stopped by its own PID when the object is destroyed. Several servers may
// run at once.
//
// Construction only prepares (directory, port); start() writes the
// configuration, loads the data and waits until the server answers. The
// port is known before start(), so servers that refer to each other can be
// set up first and started afterwards:
//   almanac_test::SlapdServer b, a;
//   a.options().ldif = "dn: ou=remote,...\nobjectClass: referral\n"
//                      "ref: " + b.url() + "/ou=remote,...\n";
//   ASSERT_TRUE(b.start()) << b.error();
//   ASSERT_TRUE(a.start()) << a.error();
//
// One server per test suite, started in SetUpTestSuite:
//   class SearchTest : public almanac_test::SlapdTest<SearchTest> {
//    public:
//     static almanac_test::SlapdOptions slapd_options() {
//       almanac_test::SlapdOptions o;
//       o.people.count = 10000;
//       return o;
//     }
//   };
//   TEST_F(SearchTest, Finds) { ... server().url() ... }
#ifndef ALMANAC_TESTS_SUPPORT_SLAPD_FIXTURE_H
#define ALMANAC_TESTS_SUPPORT_SLAPD_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ldif_gen.h"
#include "support/slapd_tls.h"

namespace almanac_test {

// The administrator password of test servers unless a test sets another.
inline constexpr const char* kDefaultAdminPassword = "almanac-test-admin";

// SASL on the server. The global mapping turns every password mechanism's
// name (uid=NAME[@realm],[cn=REALM,]cn=MECH,cn=auth) into
// uid=NAME,ou=people,<suffix>, and the root user's EXTERNAL identity over
// ldapi into the admin DN. Without sasldb_users the mechanisms check the
// entry's own clear-text userPassword (generated people qualify); with
// them a private sasldb in the server's directory holds exactly those
// users (made with saslpasswd2 at start). That needs a private mount
// namespace for Cyrus's options file (unshare -m, as root).
struct SlapdSaslOptions {
  bool enabled = false;
  std::string realm = "example.com";
  // sasl-secprops of the server when not empty ("none", "minssf=56", ...).
  std::string secprops;
  // Cyrus's mech_list for the server when not empty (sasldb only).
  std::string mech_list;
  std::vector<std::pair<std::string, std::string>> sasldb_users;  // name, password
  // A Kerberos realm (krb5_realm.h) whose principals NAME@REALM map to
  // uid=NAME,ou=people,<suffix> for the GSSAPI mechanisms; principals of
  // any other realm map to nothing. The realm's slapd_environment() goes
  // into SlapdOptions::environment.
  std::string kerberos_realm;
  // sasl-cbinding of the server when not empty (none, tls-unique,
  // tls-endpoint): the TLS channel binding the -PLUS mechanisms check.
  std::string cbinding;
};

struct SlapdOptions {
  std::string suffix = "dc=example,dc=com";
  // The root DN is "cn=admin,<suffix>"; its password is hashed into the
  // configuration and never written there in the clear.
  std::string admin_password = kDefaultAdminPassword;
  // Generated people under the suffix (see ldif_gen.h); count 0 loads none.
  // people.suffix is replaced by the server's suffix.
  PeopleSet people = zero_people();
  // Extra LDIF loaded after the suffix entry and the generated data.
  std::string ldif;
  std::vector<std::string> ldif_files;
  // Create the suffix entry (dcObject + organization).
  bool suffix_entry = true;
  // Modules to load from /usr/lib/ldap besides back_mdb (e.g. "sssvlv",
  // "ppolicy"), global lines placed before the database (e.g.
  // "referral ldap://127.0.0.1:PORT/"), and lines placed after the database
  // definition (e.g. "overlay sssvlv").
  std::vector<std::string> modules;
  std::vector<std::string> global_config;
  std::vector<std::string> database_config;
  // Also listen on [::1] (when the machine has IPv6 loopback).
  bool ipv6 = true;
  // slapd's debug level: "none" logs start-up errors only, "stats" one line
  // per operation, into log_path().
  std::string log_level = "none";
  // Seconds to wait for the server to answer before giving up.
  double start_timeout = 10.0;
  // Also listen on a local socket, ldapi_path() in the server's directory.
  bool ldapi = false;
  SlapdSaslOptions sasl;
  // TLS: StartTLS and an ldaps port (slapd_tls.h).
  SlapdTlsOptions tls;
  // NAME=VALUE settings added to the server's environment only (a
  // Kerberos realm's KRB5_CONFIG and service keytab, for example).
  std::vector<std::string> environment;

  // Server-side sort and virtual list view (the sssvlv overlay).
  void enable_sort_and_vlv();
  // A password policy applied to every entry: the policy entry
  // cn=default,ou=policies,<suffix> (added to the loaded LDIF) locks an
  // account after max_failures bad binds (0: no lockout) and, when
  // max_age_seconds is set, expires passwords after that age with a warning
  // expire_warning_seconds before. Call after setting the suffix.
  void enable_password_policy(int max_failures = 3, long max_age_seconds = 0,
                              long expire_warning_seconds = 0);

  static PeopleSet zero_people() {
    PeopleSet p;
    p.count = 0;
    return p;
  }
};

class SlapdServer {
 public:
  SlapdServer();
  explicit SlapdServer(SlapdOptions options);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Options may be changed until the first start().
  SlapdOptions& options() { return options_; }

  // Writes the configuration, loads the data (first start only) and starts
  // slapd; waits until it answers a root DSE search. On failure returns
  // false and error() says why, with the tail of slapd's log.
  bool start();
  // Stops the server (TERM, then KILL after 10 s); the database stays, so
  // start() brings it back on the same port with the same data.
  void stop();
  // Kills the server at once (SIGKILL), as a crash would.
  void kill_hard();
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  long pid() const { return static_cast<long>(pid_); }
  std::string host() const;        // "127.0.0.1:PORT"
  std::string host6() const;       // "[::1]:PORT"
  std::string url() const;         // "ldap://127.0.0.1:PORT"
  std::string url6() const;        // "ldap://[::1]:PORT"
  std::string ldapi_path() const;  // DIR/ldapi, when options().ldapi
  std::string ldapi_url() const;   // "ldapi://%2F...%2Fldapi"
  // With options().tls.enabled: the ldaps port (chosen at construction),
  // its URL "ldaps://127.0.0.1:TLSPORT", and the test PKI's directory.
  int tls_port() const { return tls_port_; }
  std::string ldaps_url() const { return "ldaps://127.0.0.1:" + std::to_string(tls_port_); }
  std::string pki_dir() const { return options_.tls.pki_dir.empty() ? dir_ + "/tls" : options_.tls.pki_dir; }
  bool has_ipv6() const { return ipv6_; }
  const std::string& base_dn() const { return options_.suffix; }
  std::string admin_dn() const { return "cn=admin," + options_.suffix; }
  const std::string& admin_password() const { return options_.admin_password; }
  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/slapd.conf"; }
  std::string log_path() const { return dir_ + "/slapd.log"; }
  // The generated-people description with this server's suffix.
  PeopleSet people() const;

  // Runs ldapsearch -x -LLL -o ldif-wrap=no -H url() with the given extra
  // arguments (base, scope, filter, attributes...), bound as the admin when
  // as_admin (password passed through a file, not the command line). Puts
  // standard output in *out and returns the exit status (-1 when it could
  // not run).
  int ldapsearch(const std::vector<std::string>& args, std::string* out, bool as_admin = false) const;
  // Any ldap-utils tool (ldapmodify, ldapdelete, ...) against this server,
  // with -x -H url() and the admin bind added; input_ldif, when not empty,
  // is fed on standard input.
  int ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& input_ldif, std::string* out) const;
  // The whole database as slapcat sees it (unwrapped LDIF).
  int slapcat(std::string* out) const;
  // Convenience: every entry under the suffix, read with ldapsearch as the
  // admin and normalised (operational attributes dropped).
  bool read_all(NormalEntries* out, std::string* why = nullptr) const;
  // The last lines of slapd's log.
  std::string log_tail(int lines = 20) const;

 private:
  bool prepare_dir();
  bool write_config();
  // The SASL and ldapi parts of the configuration and start-up.
  void write_sasl_config(std::ostream& c) const;
  bool make_sasldb();
  std::vector<std::string> sasl_launch_prefix() const;
  bool load_data();
  bool spawn_and_wait();
  bool answering() const;

  SlapdOptions options_;
  std::string dir_;
  std::string error_;
  int port_ = 0;
  int tls_port_ = 0;
  int pid_ = 0;
  bool ipv6_ = false;
  bool loaded_ = false;
};

// LDIF for a referral object at dn pointing at url (an LDAP URL); loaded
// offline, so no ManageDsaIT control is needed.
std::string referral_ldif(const std::string& dn, const std::string& url);

// Starts servers in the order given (a server that others refer to, or
// whose PKI they share, first) and stops at the first that fails: false,
// with that server's error in *error.
bool start_all(std::initializer_list<SlapdServer*> servers, std::string* error);

// Runs a program with arguments (no shell), standard input from stdin_path
// (or /dev/null when empty) and standard output and error into out_path.
// Returns the exit status, or -1 when it could not be started or was killed.
// environment holds NAME=VALUE settings added to (or replacing those of)
// the caller's environment for this program alone.
int run_program(const std::vector<std::string>& argv, const std::string& stdin_path,
                const std::string& out_path, double timeout_seconds = 120.0,
                const std::vector<std::string>& environment = {});
// The calling process's environment with the NAME=VALUE settings of extra
// added or replacing those of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);
// The start of an argv that runs the rest of it in a private mount
// namespace where from is bind-mounted onto onto (needs root); unshare and
// sh exec in turn, so the PID stays the program's.
std::vector<std::string> bind_mount_prefix(const std::string& from, const std::string& onto);
// A free TCP port on 127.0.0.1 (bound to port 0 and read back).
int free_port();
// Whether slapd and slapadd are installed; *why names what is missing.
bool slapd_available(std::string* why = nullptr);

// A gtest base sharing one server across a suite. Suite may define a static
// slapd_options() to configure it. Tests fail with a clear message when the
// server could not start (for example, when slapd is not installed).
template <typename Suite>
class SlapdTest : public ::testing::Test {
 public:
  static SlapdOptions slapd_options() { return SlapdOptions(); }

  static void SetUpTestSuite() {
    server_ = new SlapdServer(Suite::slapd_options());
    if (!server_->start()) start_error_ = server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    start_error_.clear();
  }

 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the suite's slapd was not created";
    ASSERT_TRUE(start_error_.empty()) << "slapd could not start: " << start_error_;
  }
  static SlapdServer& server() { return *server_; }

 private:
  static inline SlapdServer* server_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_SLAPD_FIXTURE_H
