// The fake server's sockets on Windows. Test code links Winsock directly;
// the library itself loads it by name.
#include "support/test_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

namespace almanac_test::test_socket {

namespace {

// Every Winsock call needs WSAStartup to have run first. call_once runs it exactly once per
// process, even when several threads open sockets at the same time.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

Handle listen_loopback(int* port, std::string* error) {
  start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = "socket: Winsock error " + std::to_string(WSAGetLastError());
    return kNone;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // sin_port is left at 0, so bind picks a free port, and getsockname reads that port back into a.
  // len is both input and output for getsockname.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = "bind/listen on 127.0.0.1: Winsock error " + std::to_string(WSAGetLastError());
    ::closesocket(s);
    return kNone;
  }
  *port = ntohs(a.sin_port);
  return static_cast<Handle>(s);
}

Handle accept_connection(Handle listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNone;
  // Turning off Nagle's algorithm sends small test messages at once instead of holding them back.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Handle>(s);
}

int wait_readable(Handle h, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = raw(h);
  p.events = POLLRDNORM;
  // WSAPoll returns the number of ready sockets, 0 on timeout, or SOCKET_ERROR on failure. These
  // become 1, 0 and -1.
  int r = WSAPoll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

long receive(Handle h, void* buffer, std::size_t size) {
  // size is cast to int, so a request above INT_MAX does not carry over as is.
  int n = ::recv(raw(h), static_cast<char*>(buffer), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long send_some(Handle h, const void* bytes, std::size_t size) {
  int n = ::send(raw(h), static_cast<const char*>(bytes), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void close_socket(Handle h) { ::closesocket(raw(h)); }

void reset_socket(Handle h) {
  // Linger on with a zero timeout makes closesocket abort the connection with a reset instead of
  // closing it gracefully.
  linger l{1, 0};
  ::setsockopt(raw(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(raw(h));
}

// SD_BOTH ends sending and receiving but keeps the handle open, so close_socket is still needed.
void shutdown_socket(Handle h) { ::shutdown(raw(h), SD_BOTH); }

}  // namespace almanac_test::test_socket
