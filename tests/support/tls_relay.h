// A man in the middle on loopback for channel-binding tests: it accepts
// TLS with a certificate of its own (one the client trusts, signed by the
// test CA), opens its own TLS connection to a server, and passes the bytes
// of the two sessions between them unchanged. Whatever rides inside (a
// SASL exchange, say) reaches the server intact; only what ties the
// exchange to the client's own TLS channel can tell.
//
//   almanac_test::TlsRelay relay(pki + "/server-noip", server.tls_port());
//   ASSERT_TRUE(relay.start()) << relay.error();
//   LDAP* ld = ldap_init("localhost", relay.port());  // ldaps, the test CA
//
// Each connection runs on its own thread; the destructor ends them all.
#ifndef ALMANAC_TESTS_SUPPORT_TLS_RELAY_H
#define ALMANAC_TESTS_SUPPORT_TLS_RELAY_H

#include <atomic>
#include <cstdint>
#include <string>

#include "support/connection_threads.h"

namespace almanac_test {

class TlsRelay {
 public:
  // cert_stem: the certificate shown to clients (stem.crt, stem.key);
  // server_port: the ldaps port on 127.0.0.1 the relay connects on to.
  TlsRelay(std::string cert_stem, int server_port);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // Loads the certificate, binds 127.0.0.1 at a free port and starts
  // accepting. False with error() on failure.
  bool start();
  void stop();
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Connections whose two handshakes both completed.
  int relayed() const { return relayed_.load(); }

 private:
  void serve(std::intptr_t fd);

  std::string cert_stem_;
  int server_port_;
  void* server_ctx_ = nullptr;  // SSL_CTX* facing the clients
  void* client_ctx_ = nullptr;  // SSL_CTX* facing the server
  int port_ = 0;
  std::string error_;
  std::atomic<int> relayed_{0};
  ConnectionThreads threads_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_TLS_RELAY_H
