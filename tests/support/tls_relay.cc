// The TLS relay (see tls_relay.h), on OpenSSL and POSIX sockets.
#include "support/tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/tls_server_context.h"

namespace almanac_test {
namespace {

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
  // Any failure returns -1, and the caller owns and closes a returned descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed before returning -1, so a failed connect leaves no descriptor open.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what one session has to the other. False when the reading side
// ended or either side failed.
bool pass(SSL* from, SSL* to) {
  // 16384 bytes is the largest plaintext a single TLS record carries, so one SSL_read always fits.
  char buffer[16384];
  do {
    int n = SSL_read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (SSL_write(to, buffer, n) != n) return false;
  } while (SSL_pending(from) > 0);
  return true;
}

}  // namespace

TlsRelay::TlsRelay(std::string cert_stem, int server_port)
    : cert_stem_(std::move(cert_stem)), server_port_(server_port) {}

// stop comes first so no serve thread is still using a context when it is freed. SSL_CTX_free
// accepts null, so this also works when start failed or never ran.
TlsRelay::~TlsRelay() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(server_ctx_));
  SSL_CTX_free(static_cast<SSL_CTX*>(client_ctx_));
}

bool TlsRelay::start() {
  SSL_CTX* server = tls_server_context(cert_stem_, &error_);
  if (server == nullptr) return false;
  // Stored before the client context is made, so a failure below still leaves it for the
  // destructor to free.
  server_ctx_ = server;
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  client_ctx_ = client;
  if (client == nullptr) {
    error_ = "SSL_CTX_new failed";
    return false;
  }
  // The relay is the attacker: it takes whatever the server shows.
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  // Both contexts must be set before any connection is served, because serve reads them.
  return threads_.start([this](std::intptr_t fd) { serve(fd); }, &port_, &error_);
}

void TlsRelay::stop() { threads_.stop(); }

void TlsRelay::serve(std::intptr_t fd) {
  int upstream = connect_loopback(server_port_);
  if (upstream >= 0) threads_.track(upstream);
  SSL* down = SSL_new(static_cast<SSL_CTX*>(server_ctx_));
  SSL* up = SSL_new(static_cast<SSL_CTX*>(client_ctx_));
  // The && chain short-circuits, so the first failing step skips the rest and the loop. The
  // client-facing handshake must complete before the upstream handshake is tried.
  bool ok = upstream >= 0 && down != nullptr && up != nullptr &&
            SSL_set_fd(down, static_cast<int>(fd)) == 1 && SSL_set_fd(up, upstream) == 1 &&
            SSL_accept(down) == 1 && SSL_connect(up) == 1;
  // Counts only connections where both handshakes completed.
  if (ok) ++relayed_;
  while (ok && !threads_.stopping()) {
    pollfd p[2] = {{static_cast<int>(fd), POLLIN, 0}, {upstream, POLLIN, 0}};
    // The 50 ms timeout makes the loop recheck stopping() that often, even on an idle connection.
    int n = ::poll(p, 2, 50);
    if (n < 0) break;
    if (n == 0) continue;
    // Any revents, including hang-up or error, leads to a read. A closed or failed side makes
    // SSL_read return 0 or less, which ends the loop.
    if (p[0].revents != 0 && !pass(down, up)) break;
    if (p[1].revents != 0 && !pass(up, down)) break;
  }
  // SSL_free accepts null, so cleanup is the same whichever step failed.
  SSL_free(down);
  SSL_free(up);
  // Empties this thread's OpenSSL error queue, so errors from a failed handshake or read do not
  // show up in later calls on the same thread.
  ERR_clear_error();
  // Only the upstream descriptor is opened here, so only it is closed here. fd is not closed in
  // this function.
  if (upstream >= 0) {
    threads_.forget(upstream);
    ::close(upstream);
  }
}

}  // namespace almanac_test
