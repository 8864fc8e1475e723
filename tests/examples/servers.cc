// Starts the server the example programs are checked against, then runs a
// command (tests/examples/check.sh) with what the examples need in its
// environment, and returns the command's exit status
// (usage: examples_servers COMMAND [ARGS...]):
//   EXAMPLES_URL          ldap://127.0.0.1:PORT, a slapd holding
//                         examples/data/sample.ldif, with StartTLS,
//                         server-side sorting and SASL (password
//                         mechanisms check the entry's userPassword)
//   EXAMPLES_BASE         its suffix, dc=example,dc=com
//   EXAMPLES_ADMIN_DN, EXAMPLES_ADMIN_PASSWORD_FILE
//                         the administrator, the password in a file
//   EXAMPLES_SASL_USER, EXAMPLES_SASL_PASSWORD_FILE
//                         a person of the sample data, for SASL binds
//   EXAMPLES_CA           the CA that signed the server's certificate
//   EXAMPLES_ROGUE_CA     another CA of the same name, which must fail
//   EXAMPLES_SILENT_URL   a listener that accepts and never answers
//   EXAMPLES_SLAPD_LOG    slapd's log, one line per operation
// Everything listens on loopback only; the server stops when the command
// ends.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/launcher.h"
#include "support/slapd_fixture.h"

namespace {

// The sample person used for SASL binds and its password in sample.ldif.
constexpr const char* kSaslUser = "ada";
constexpr const char* kSaslPassword = "ada-demo-password";

void put(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// Writes a secret into a file only its owner can read.
bool write_secret(const std::string& path, const std::string& secret) {
  std::ofstream f(path, std::ios::trunc);
  f << secret;
  f.close();
  return f && chmod(path.c_str(), 0600) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const char* source = almanac_test::launcher_source_dir("examples_servers", argc, argv, &status);
  if (source == nullptr) return status;
  almanac_test::SlapdOptions o;
  o.suffix_entry = false;  // the sample data has its own
  o.ldif_files.push_back(std::string(source) + "/examples/data/sample.ldif");
  o.enable_sort_and_vlv();
  o.tls.enabled = true;
  o.sasl.enabled = true;
  o.log_level = "stats";
  almanac_test::SlapdServer server(o);
  if (!server.start()) {
    std::fprintf(stderr, "examples_servers: slapd did not start: %s\n", server.error().c_str());
    return 1;
  }
  int silent_port = 0;
  int silent = almanac_test::silent_listener(&silent_port);
  if (silent < 0) {
    std::perror("examples_servers: listener");
    return 1;
  }
  std::string admin_pw = server.dir() + "/admin.pw";
  std::string user_pw = server.dir() + "/user.pw";
  if (!write_secret(admin_pw, server.admin_password()) || !write_secret(user_pw, kSaslPassword)) {
    std::fprintf(stderr, "examples_servers: cannot write the password files\n");
    return 1;
  }
  put("EXAMPLES_URL", server.url());
  put("EXAMPLES_BASE", server.base_dn());
  put("EXAMPLES_ADMIN_DN", server.admin_dn());
  put("EXAMPLES_ADMIN_PASSWORD_FILE", admin_pw);
  put("EXAMPLES_SASL_USER", kSaslUser);
  put("EXAMPLES_SASL_PASSWORD_FILE", user_pw);
  put("EXAMPLES_CA", server.pki_dir() + "/ca.crt");
  put("EXAMPLES_ROGUE_CA", server.pki_dir() + "/rogue-ca.crt");
  put("EXAMPLES_SILENT_URL", "ldap://127.0.0.1:" + std::to_string(silent_port));
  put("EXAMPLES_SLAPD_LOG", server.log_path());
  int rc = almanac_test::run_command(argv + 1);
  close(silent);
  return rc;
}
