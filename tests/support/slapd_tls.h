// TLS for test servers: a throw-away PKI made with the openssl program at
// test time (nothing is committed), and the slapd settings that serve it
// on StartTLS and on a second, ldaps port.
//
// make_test_pki(dir) writes into dir:
//   ca.crt/.key          the test CA (CN=Almanac Test CA)
//   server.crt/.key      SAN IP:127.0.0.1, IP:::1, DNS:localhost
//   client.crt/.key      O=Test, CN=alice, signed by the CA
//   client-rsa.crt/.key  the same with an RSA key, in the traditional
//                        "RSA PRIVATE KEY" form (for systems that take no
//                        EC client key, such as Wine's SChannel)
//   rogue-ca.crt/.key    another CA with the same name
//   server-wronghost     SAN DNS:wrong.example only
//   server-noip          SAN DNS:localhost only (no IP address)
//   server-expired       valid only in January 2020
//   server-unknownca     the right SAN, signed by the rogue CA
//   cadir/               ca.crt under its hashed name, for CA-directory use
// A SlapdServer with options().tls.enabled serves the certificate named by
// options().tls.server_cert ("server", "server-wronghost", ...).
#ifndef ALMANAC_TESTS_SUPPORT_SLAPD_TLS_H
#define ALMANAC_TESTS_SUPPORT_SLAPD_TLS_H

#include <string>

namespace almanac_test {

struct SlapdTlsOptions {
  // Make a PKI in <dir>/tls, accept StartTLS and listen for ldaps on
  // tls_port().
  bool enabled = false;
  // The server certificate (file stem in the PKI directory).
  std::string server_cert = "server";
  // slapd's TLSVerifyClient: never, allow, try or demand.
  std::string verify_client = "never";
  // slapd's TLSCipherSuite (a GnuTLS priority string), e.g.
  // "NORMAL:-VERS-TLS1.3" to keep the server at TLS 1.2; empty: slapd's.
  std::string priority;
  // Serve this existing PKI (made by make_test_pki) instead of making one:
  // servers of one test share their CA.
  std::string pki_dir;
};

// Writes the files above into dir (created if needed). False with *why.
bool make_test_pki(const std::string& dir, std::string* why);

// The slapd.conf lines for these options, with the PKI in pki_dir.
std::string slapd_tls_config(const SlapdTlsOptions& tls, const std::string& pki_dir);

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_SLAPD_TLS_H
