// A loopback TLS server that records the server name (SNI) each client
// asks for in its hello, and that can choose its certificate by that name
// as a server hosting several names does. After the handshake it speaks
// just enough LDAP for a client to bind and search: every bind and search
// succeeds (a base search of the root DSE finds one entry, any other search
// nothing), an unbind ends the connection.
//
//   almanac_test::TlsNameServer server(
//       {pki + "/server-wronghost", {{"localhost", pki + "/server"}}});
//   ASSERT_TRUE(server.start()) << server.error();
//   LDAP* ld = ldap_init("localhost", server.port());  // ldaps
//   ...
//   EXPECT_EQ(server.hellos()[0].name, "localhost");
//
// Certificates are given by file stem (stem.crt and stem.key), as
// make_test_pki writes them. Each connection runs on its own thread; the
// destructor ends them all.
#ifndef ALMANAC_TESTS_SUPPORT_TLS_NAME_SERVER_H
#define ALMANAC_TESTS_SUPPORT_TLS_NAME_SERVER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/connection_threads.h"

namespace almanac_test {

class TlsNameServer {
 public:
  struct Options {
    // The certificate served when the client names no host, or a host
    // without a certificate of its own.
    std::string default_cert;
    // Host name (as the client sends it) -> certificate served for it.
    std::map<std::string, std::string> certs_by_name;
    // Non-empty (80 bytes): the server hands out TLS 1.3 session tickets
    // sealed with this key, so that servers given the same key would each
    // resume the others' sessions. Empty: no tickets.
    std::string ticket_key;
  };

  // What one client said in its hello, recorded once its handshake ended
  // (well or not).
  struct Hello {
    bool has_name = false;  // false: the hello carried no server name
    std::string name;
    bool handshake_ok = false;
    bool resumed = false;  // the handshake resumed an earlier session
  };

  explicit TlsNameServer(Options options);
  ~TlsNameServer();
  TlsNameServer(const TlsNameServer&) = delete;
  TlsNameServer& operator=(const TlsNameServer&) = delete;

  // Loads the certificates, binds 127.0.0.1 at a free port and starts
  // accepting. False with error() on failure.
  bool start();
  void stop();
  int port() const { return port_; }
  const std::string& error() const { return error_; }

  std::vector<Hello> hellos() const;
  // Waits until n handshakes have ended; false after timeout_seconds.
  bool wait_for_hellos(std::size_t n, double timeout_seconds = 10.0);

 private:
  void serve(std::intptr_t fd);
  void record(const Hello& hello);

  Options options_;
  void* default_ctx_ = nullptr;            // SSL_CTX*
  std::map<std::string, void*> name_ctx_;  // SSL_CTX* per host name
  int port_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Hello> hellos_;
  ConnectionThreads threads_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_TLS_NAME_SERVER_H
