// The fake server's sockets on POSIX systems.
#include "support/test_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace almanac_test::test_socket {

Handle listen_loopback(int* port, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return kNone;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = std::string("bind/listen on 127.0.0.1: ") + std::strerror(errno);
    ::close(fd);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns kNone when accept fails. TCP_NODELAY sends small replies at once instead of holding them
// back to be coalesced.
Handle accept_connection(Handle listener) {
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNone;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns 1 when readable, 0 on timeout or a signal interruption, and -1 on other poll errors. A
// hang-up also makes poll return a positive count, so it reads as 1.
int wait_readable(Handle h, int timeout_ms) {
  pollfd p{static_cast<int>(h), POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

// Retries on EINTR and returns the byte count, 0 when the peer has closed, or -1.
long receive(Handle h, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(h), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. Fewer
// than size bytes may be sent.
long send_some(Handle h, const void* bytes, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(h), bytes, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void close_socket(Handle h) { ::close(static_cast<int>(h)); }

void reset_socket(Handle h) {
  // A zero linger time turns close() into a reset.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(h));
}

// Ends both directions but keeps the descriptor, which still needs close_socket.
void shutdown_socket(Handle h) { ::shutdown(static_cast<int>(h), SHUT_RDWR); }

}  // namespace almanac_test::test_socket
