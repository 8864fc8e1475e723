// The TLS relay (see tls_relay.h), on OpenSSL and POSIX sockets.
#include "support/tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "support/test_socket.h"

namespace almanac_test {
namespace {

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what one session has to the other. False when the reading side
// ended or either side failed.
bool pass(SSL* from, SSL* to) {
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

TlsRelay::~TlsRelay() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(server_ctx_));
  SSL_CTX_free(static_cast<SSL_CTX*>(client_ctx_));
}

bool TlsRelay::start() {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  server_ctx_ = server;
  client_ctx_ = client;
  if (server == nullptr || client == nullptr) {
    error_ = "SSL_CTX_new failed";
    return false;
  }
  SSL_CTX_set_num_tickets(server, 0);
  if (SSL_CTX_use_certificate_chain_file(server, (cert_stem_ + ".crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, (cert_stem_ + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load the certificate " + cert_stem_;
    ERR_clear_error();
    return false;
  }
  // The relay is the attacker: it takes whatever the server shows.
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  listener_ = test_socket::listen_loopback(&port_, &error_);
  if (listener_ == test_socket::kNone) return false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void TlsRelay::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::intptr_t fd : open_) test_socket::shutdown_socket(fd);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listener_ != test_socket::kNone) test_socket::close_socket(listener_);
  listener_ = test_socket::kNone;
}

void TlsRelay::accept_loop() {
  while (!stopping_) {
    if (test_socket::wait_readable(listener_, 50) <= 0) continue;
    std::intptr_t fd = test_socket::accept_connection(listener_);
    if (fd == test_socket::kNone) continue;
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsRelay::serve(std::intptr_t fd) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int upstream = connect_loopback(server_port_);
  if (upstream >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(upstream);
  }
  SSL* down = SSL_new(static_cast<SSL_CTX*>(server_ctx_));
  SSL* up = SSL_new(static_cast<SSL_CTX*>(client_ctx_));
  bool ok = upstream >= 0 && down != nullptr && up != nullptr &&
            SSL_set_fd(down, static_cast<int>(fd)) == 1 && SSL_set_fd(up, upstream) == 1 &&
            SSL_accept(down) == 1 && SSL_connect(up) == 1;
  if (ok) ++relayed_;
  while (ok && !stopping_) {
    pollfd p[2] = {{static_cast<int>(fd), POLLIN, 0}, {upstream, POLLIN, 0}};
    int n = ::poll(p, 2, 50);
    if (n < 0) break;
    if (n == 0) continue;
    if (p[0].revents != 0 && !pass(down, up)) break;
    if (p[1].revents != 0 && !pass(up, down)) break;
  }
  SSL_free(down);
  SSL_free(up);
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    it = *it == fd || *it == upstream ? open_.erase(it) : it + 1;
  }
  test_socket::close_socket(fd);
  if (upstream >= 0) ::close(upstream);
}

}  // namespace almanac_test
