// Starts the servers the porting programs are compared against, then runs
// a command (tests/compat/check.sh) with what they need in its
// environment, and returns the command's exit status
// (usage: compat_servers COMMAND [ARGS...]):
//   COMPAT_URL             ldap://127.0.0.1:PORT, a slapd holding
//                          examples/data/sample.ldif, with StartTLS
//   COMPAT_LDAPS_URL       the same server's ldaps port
//   COMPAT_LDAPI_URL       the same server on a local socket
//   COMPAT_BASE            its suffix, dc=example,dc=com
//   COMPAT_CA              the CA that signed the server's certificate
//   COMPAT_ROGUE_CA        another CA of the same name (untrusted)
//   COMPAT_WRONG_HOST_URL  ldaps to a second server whose certificate,
//                          from the right CA, names another host
//   COMPAT_DEAD_URL        ldap://127.0.0.1:PORT where nothing listens
// Everything listens on loopback only; the servers stop when the command
// ends.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/launcher.h"
#include "support/slapd_fixture.h"

namespace {

void put(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  const char* source = almanac_test::launcher_source_dir("compat_servers", argc, argv, &status);
  if (source == nullptr) return status;
  almanac_test::SlapdOptions o;
  o.suffix_entry = false;  // the sample data has its own
  o.ldif_files.push_back(std::string(source) + "/examples/data/sample.ldif");
  o.tls.enabled = true;
  o.ldapi = true;
  o.ipv6 = false;
  almanac_test::SlapdServer server(o);
  if (!server.start()) {
    std::fprintf(stderr, "compat_servers: slapd did not start: %s\n", server.error().c_str());
    return 1;
  }
  // A second server from the same CA, whose certificate names another host.
  almanac_test::SlapdOptions w;
  w.tls.enabled = true;
  w.tls.pki_dir = server.pki_dir();
  w.tls.server_cert = "server-wronghost";
  w.ipv6 = false;
  almanac_test::SlapdServer wrong(w);
  if (!wrong.start()) {
    std::fprintf(stderr, "compat_servers: the second slapd did not start: %s\n", wrong.error().c_str());
    return 1;
  }
  put("COMPAT_URL", server.url());
  put("COMPAT_LDAPS_URL", server.ldaps_url());
  put("COMPAT_LDAPI_URL", server.ldapi_url());
  put("COMPAT_BASE", server.base_dn());
  put("COMPAT_CA", server.pki_dir() + "/ca.crt");
  put("COMPAT_ROGUE_CA", server.pki_dir() + "/rogue-ca.crt");
  put("COMPAT_WRONG_HOST_URL", wrong.ldaps_url());
  put("COMPAT_DEAD_URL", "ldap://127.0.0.1:" + std::to_string(almanac_test::free_port()));
  return almanac_test::run_command(argv + 1);
}
