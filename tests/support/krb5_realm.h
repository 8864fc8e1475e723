// A Kerberos realm on loopback for GSSAPI tests: an MIT KDC with its own
// configuration, database, keytabs and log in a fresh temporary
// directory, listening on 127.0.0.1 at a free port. Nothing of the
// machine's own Kerberos set-up (/etc/krb5.conf, /etc/krb5kdc, a system
// KDC) is read or changed: every program of the realm runs with
// KRB5_CONFIG and KRB5_KDC_PROFILE pointing into the directory.
//
// The realm holds a service principal for slapd under both names a test
// connects by (ldap/localhost and ldap/127.0.0.1, keys in
// service_keytab()) and the users a test adds. A slapd is given the realm
// through slapd_environment(); a test's own process, which runs the
// library's GSSAPI mechanism, through use_in_this_process():
//   almanac_test::Krb5Realm realm;
//   ASSERT_TRUE(realm.start()) << realm.error();
//   ASSERT_TRUE(realm.add_user("alice", "alicepw")) << realm.error();
//   slapd_options.environment = realm.slapd_environment();
//   realm.use_in_this_process(realm.dir() + "/ccache");
//   ASSERT_TRUE(realm.kinit("alice", "alicepw")) << realm.error();
//
// The KDC programs come from Debian's krb5-kdc and krb5-admin-server,
// installed or unpacked (scripts/deps.sh unpacks them under
// /opt/almanac-krb5kdc, which this fixture also searches).
#ifndef ALMANAC_TESTS_SUPPORT_KRB5_REALM_H
#define ALMANAC_TESTS_SUPPORT_KRB5_REALM_H

#include <string>
#include <utility>
#include <vector>

namespace almanac_test {

class Krb5Realm {
 public:
  // Prepares the directory and the port; start() does the rest.
  Krb5Realm();
  // Stops the KDC, gives the process its Kerberos environment back (if
  // use_in_this_process() changed it) and removes the directory.
  ~Krb5Realm();
  Krb5Realm(const Krb5Realm&) = delete;
  Krb5Realm& operator=(const Krb5Realm&) = delete;

  // Writes the configuration, creates the database and the service
  // principal, starts krb5kdc and waits until it issues tickets. On
  // failure returns false and error() says why (with the KDC's log).
  bool start();
  void stop();
  const std::string& error() const { return error_; }

  static constexpr const char* kRealm = "EXAMPLE.TEST";
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/krb5.conf"; }
  std::string service_keytab() const { return dir_ + "/slapd.keytab"; }
  // Seconds from nothing to a KDC issuing tickets, for the report.
  double start_seconds() const { return start_seconds_; }

  // Adds a user principal with a password; with keytab not empty its keys
  // (the password's own, not new random ones) are also written there.
  bool add_user(const std::string& name, const std::string& password,
                const std::string& keytab = "");
  // Adds a principal with a random key (a service, say) without a keytab.
  bool add_random_principal(const std::string& name);
  // Gets a ticket for name into ccache (a path; the realm's default cache
  // when empty), with the password or, when keytab is given, from it.
  bool kinit(const std::string& name, const std::string& password, const std::string& ccache = "",
             const std::string& keytab = "");
  // Runs a program of the realm (klist, kdestroy, kadmin.local ...) with
  // its environment, output into *out; returns the exit status.
  int run(const std::vector<std::string>& argv, std::string* out,
          const std::string& input = "") const;

  // The realm's settings for a slapd: its configuration, its service
  // keytab and a replay cache in the directory.
  std::vector<std::string> slapd_environment() const;
  // The realm's settings for clients: configuration and ticket cache.
  std::vector<std::string> client_environment(const std::string& ccache) const;
  // Puts the client settings into this process's environment (the library
  // and the tools it starts read them there); the destructor, or
  // restore_process_environment(), puts the earlier values back.
  void use_in_this_process(const std::string& ccache);
  void restore_process_environment();

  // Whether the KDC programs and kinit are installed; *why names what is
  // missing and where it comes from.
  static bool available(std::string* why = nullptr);

 private:
  bool write_config();
  bool kadmin(const std::string& query);
  std::string log_tail() const;

  std::string dir_;
  std::string error_;
  int port_ = 0;
  int pid_ = 0;
  double start_seconds_ = 0;
  std::vector<std::pair<std::string, std::string>> saved_env_;  // name, value ("\x01": unset)
  bool env_changed_ = false;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_KRB5_REALM_H
