// Windows implementation of the engine's socket services on Winsock 2,
// bound at run time (winsock.h): getaddrinfo for name lookup (IPv6 and
// IPv4, every address in the resolver's order), WSAPoll for readiness (no
// descriptor ceiling) and a non-blocking connect bounded by select. Error
// numbers are Winsock's own (WSAEWOULDBLOCK, WSAETIMEDOUT, ...), carried in
// the C run-time error number.
#include "platform/socket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/address_list.h"
#include "platform/windows/winsock.h"

namespace almanac::platform {

// SocketAddress is the resolver's own record; a list built for an IPv4
// address from an application's lookup is made to look the same, with a
// marker so that it is released with free() rather than freeaddrinfo().
struct SocketAddress {
  ADDRINFOA info;
};

namespace {

// Lists built by make_ipv4_address carry this flag value in ai_flags, which
// getaddrinfo never returns in a result.
constexpr int kOwnListFlag = 0x40000000;

}  // namespace

int error_number(NetError e) noexcept {
  switch (e) {
    case NetError::kWouldBlock:
      return WSAEWOULDBLOCK;
    case NetError::kMessageTooLong:
      return WSAEMSGSIZE;
    case NetError::kNetworkDown:
      return WSAENETDOWN;
    case NetError::kTimedOut:
      return WSAETIMEDOUT;
    case NetError::kHostUnreachable:
      return WSAEHOSTUNREACH;
    case NetError::kInterrupted:
      return WSAEINTR;
    case NetError::kBrokenPipe:
      // A send to a peer that has gone fails with a reset here.
      return WSAECONNRESET;
    case NetError::kInvalidArgument:
      return EINVAL;
  }
  return EINVAL;
}

int last_error() noexcept { return errno; }

void set_last_error(int value) noexcept { errno = value; }

namespace {

SocketAddress* lookup(const char* host, int port, int extra_flags) noexcept {
  if (host == nullptr) return nullptr;
  const Winsock* ws = winsock();
  if (ws == nullptr) {
    errno = WSAEHOSTUNREACH;
    return nullptr;
  }
  ADDRINFOA hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = extra_flags;
  char service[16];
  snprintf(service, sizeof service, "%d", port & 0xffff);
  PADDRINFOA result = nullptr;
  if (ws->getaddrinfo(host, service, &hints, &result) != 0 || result == nullptr) {
    errno = WSAEHOSTUNREACH;
    return nullptr;
  }
  // ADDRINFOA is the first (and only) member of SocketAddress.
  return reinterpret_cast<SocketAddress*>(result);
}

}  // namespace

SocketAddress* resolve_host(const char* host, int port) noexcept { return lookup(host, port, 0); }

SocketAddress* resolve_numeric(const char* host, int port) noexcept {
  return lookup(host, port, AI_NUMERICHOST);
}

char* const* host_entry_addresses(const void* host_entry) noexcept {
  const struct hostent* he = static_cast<const struct hostent*>(host_entry);
  return he != nullptr ? he->h_addr_list : nullptr;
}

void link_address(SocketAddress* tail, SocketAddress* next) noexcept { tail->info.ai_next = &next->info; }

SocketAddress* make_ipv4_address(const unsigned char addr[4], int port) noexcept {
  // One C run-time block holds the record and the address it points to.
  struct Block {
    SocketAddress a;
    struct sockaddr_in sin;
  };
  Block* b = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (b == nullptr) return nullptr;
  b->sin.sin_family = AF_INET;
  // Network order without the socket library: it may not be loaded.
  auto* port_bytes = reinterpret_cast<unsigned char*>(&b->sin.sin_port);
  port_bytes[0] = static_cast<unsigned char>((port >> 8) & 0xff);
  port_bytes[1] = static_cast<unsigned char>(port & 0xff);
  memcpy(&b->sin.sin_addr, addr, 4);
  b->a.info.ai_flags = kOwnListFlag;
  b->a.info.ai_family = AF_INET;
  b->a.info.ai_socktype = SOCK_STREAM;
  b->a.info.ai_addrlen = sizeof(struct sockaddr_in);
  b->a.info.ai_addr = reinterpret_cast<struct sockaddr*>(&b->sin);
  return &b->a;
}

// Local (ldapi) sockets are not offered on Windows.
SocketAddress* make_local_address(const char*) noexcept {
  set_last_error(error_number(NetError::kInvalidArgument));
  return nullptr;
}

bool local_peer_identity(unsigned long* uid, unsigned long* gid) noexcept {
  *uid = 0;
  *gid = 0;
  return false;
}

SocketAddress* next_address(SocketAddress* a) noexcept {
  if (a == nullptr) return nullptr;
  return reinterpret_cast<SocketAddress*>(a->info.ai_next);
}

bool is_own_address_list(const SocketAddress* list) noexcept { return list->info.ai_flags == kOwnListFlag; }

void free_resolver_list(SocketAddress* list) noexcept {
  // A resolver list exists only if the library was loaded.
  const Winsock* ws = winsock();
  if (ws != nullptr) ws->freeaddrinfo(&list->info);
}

void stream_socket_parameters(const SocketAddress* a, int* domain, int* type,
                              int* protocol) noexcept {
  *domain = a != nullptr ? a->info.ai_family : AF_INET;
  *type = SOCK_STREAM;
  *protocol = 0;
}

bool address_text(const SocketAddress* a, char* out, size_t size) noexcept {
  // Formatted here rather than by the socket library, which is loaded
  // only with the functions the connections need.
  if (size == 0) return false;
  out[0] = '\0';
  if (a == nullptr || a->info.ai_addr == nullptr) return false;
  const sockaddr* sa = a->info.ai_addr;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&in->sin_port);
    std::snprintf(out, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], (p[0] << 8) | p[1]);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    const auto* p = reinterpret_cast<const unsigned char*>(&in6->sin6_port);
    std::snprintf(out, size, "[%x:%x:%x:%x:%x:%x:%x:%x]:%u", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                  (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9], (b[10] << 8) | b[11],
                  (b[12] << 8) | b[13], (b[14] << 8) | b[15], (p[0] << 8) | p[1]);
    return true;
  }
  return false;
}

const void* raw_address(const SocketAddress* a, int* length) noexcept {
  if (a == nullptr) {
    *length = 0;
    return nullptr;
  }
  *length = static_cast<int>(a->info.ai_addrlen);
  return a->info.ai_addr;
}

// A Windows select set is a count and an array of sockets rather than a
// bit map: any socket value fits, up to FD_SETSIZE sockets per set.
size_t descriptor_set_size() noexcept { return sizeof(fd_set); }

int descriptor_set_capacity() noexcept { return INT_MAX; }

void descriptor_set_clear(void* set) noexcept { static_cast<fd_set*>(set)->fd_count = 0; }

void descriptor_set_add(void* set, int descriptor) noexcept {
  auto* s = static_cast<fd_set*>(set);
  if (descriptor < 0) return;
  for (u_int i = 0; i < s->fd_count; ++i) {
    if (s->fd_array[i] == static_cast<SOCKET>(descriptor)) return;
  }
  if (s->fd_count < FD_SETSIZE) s->fd_array[s->fd_count++] = static_cast<SOCKET>(descriptor);
}

bool descriptor_set_has(const void* set, int descriptor) noexcept {
  const auto* s = static_cast<const fd_set*>(set);
  if (descriptor < 0) return false;
  for (u_int i = s->fd_count; i > 0; --i) {
    if (s->fd_array[i - 1] == static_cast<SOCKET>(descriptor)) return true;
  }
  return false;
}

SocketHandle open_stream_socket(const SocketAddress* a, bool) noexcept {
  // Made non-blocking by connect_nonblocking (a connect on Windows needs
  // the mode switched around it anyway).
  if (a == nullptr) {
    errno = EINVAL;
    return kInvalidSocket;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return kInvalidSocket;
  SOCKET s = ws->socket(a->info.ai_family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    record_socket_error(ws);
    return kInvalidSocket;
  }
  // Not inherited by processes the application starts.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

namespace {

int set_socket_nonblocking(const Winsock* ws, SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  if (ws->ioctlsocket(s, FIONBIO, &mode) == SOCKET_ERROR) {
    record_socket_error(ws);
    return -1;
  }
  return 0;
}

}  // namespace

int set_nonblocking(SocketHandle s, bool on) noexcept {
  if (s < 0) {
    errno = WSAENOTSOCK;
    return -1;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  return set_socket_nonblocking(ws, static_cast<SOCKET>(s), on);
}

int set_receive_low_water(SocketHandle, int) noexcept {
  // Windows sockets have no receive low-water mark: reading in batches is
  // off here.
  errno = WSAENOPROTOOPT;
  return -1;
}

// The per-socket keepalive options of Windows 10 (1709) and later; older
// systems refuse them and keep their registry values.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

PeerState peek_peer_state(SocketHandle s) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return PeerState::kQuiet;
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = POLLRDNORM;
  int n = ws->WSAPoll(&p, 1, 0);
  if (n == 0) return PeerState::kQuiet;
  if (n == SOCKET_ERROR) return PeerState::kClosed;
  // The library's sockets do not block, so the peek returns at once.
  char byte;
  int got = ws->recv(static_cast<SOCKET>(s), &byte, 1, MSG_PEEK);
  if (got > 0) return PeerState::kBytes;
  if (got == SOCKET_ERROR && ws->WSAGetLastError() == WSAEWOULDBLOCK) return PeerState::kQuiet;
  return PeerState::kClosed;
}

int set_keepalive(SocketHandle s, int idle_s, int probes, int interval_s) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  const SOCKET sock = static_cast<SOCKET>(s);
  BOOL on = TRUE;
  if (ws->setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
    record_socket_error(ws);
    return -1;
  }
  int rc = 0;
  const struct {
    int name;
    DWORD value;
  } settings[] = {{TCP_KEEPIDLE, static_cast<DWORD>(idle_s)},
                  {TCP_KEEPCNT, static_cast<DWORD>(probes)},
                  {TCP_KEEPINTVL, static_cast<DWORD>(interval_s)}};
  for (const auto& setting : settings) {
    if (setting.value == 0) continue;
    if (ws->setsockopt(sock, IPPROTO_TCP, setting.name, reinterpret_cast<const char*>(&setting.value),
                       sizeof setting.value) != 0) {
      record_socket_error(ws);
      rc = -1;
    }
  }
  return rc;
}

int set_no_delay(SocketHandle s) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  BOOL on = TRUE;
  if (ws->setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
    record_socket_error(ws);
    return -1;
  }
  return 0;
}

int peer_port(SocketHandle) noexcept {
  // The loaded Winsock table has no getpeername: the port stays unknown
  // (TLS sessions are then not kept for reuse).
  return -1;
}

bool peer_host_name(SocketHandle, char*, size_t) noexcept {
  // As above: without getpeername the address, and so its name, is
  // unknown; the host as given stays.
  return false;
}

int wait_writable(SocketHandle s, int timeout_ms) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = POLLWRNORM;
  int rc = ws->WSAPoll(&p, 1, timeout_ms < -1 ? -1 : timeout_ms);
  if (rc == SOCKET_ERROR) {
    record_socket_error(ws);
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

int connect_with_timeout(SocketHandle s, const SocketAddress* a, int timeout_ms) noexcept {
  if (s < 0 || a == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  SOCKET sock = static_cast<SOCKET>(s);
  if (set_socket_nonblocking(ws, sock, true) != 0) return -1;
  int pending = 0;
  if (ws->connect(sock, a->info.ai_addr, static_cast<int>(a->info.ai_addrlen)) == SOCKET_ERROR) {
    int e = record_socket_error(ws);
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      (void)set_socket_nonblocking(ws, sock, false);
      errno = e;
      return -1;
    }
    // select rather than WSAPoll: a refused connection shows in the
    // exception set, which some WSAPoll versions never report.
    fd_set writable, readable, failed;
    writable.fd_count = readable.fd_count = failed.fd_count = 1;
    writable.fd_array[0] = readable.fd_array[0] = failed.fd_array[0] = sock;
    struct timeval tv;
    struct timeval* wait = nullptr;
    if (timeout_ms >= 0) {
      tv.tv_sec = timeout_ms / 1000;
      tv.tv_usec = (timeout_ms % 1000) * 1000;
      wait = &tv;
    }
    int ready = ws->select(0, &readable, &writable, &failed, wait);
    if (ready == 0) {
      (void)set_socket_nonblocking(ws, sock, false);
      errno = WSAETIMEDOUT;
      return -1;
    }
    if (ready == SOCKET_ERROR) {
      int saved = record_socket_error(ws);
      (void)set_socket_nonblocking(ws, sock, false);
      errno = saved;
      return -1;
    }
    int len = sizeof pending;
    if (ws->getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) ==
        SOCKET_ERROR) {
      pending = record_socket_error(ws);
    } else if (pending == 0 && failed.fd_count != 0) {
      pending = WSAECONNREFUSED;
    }
  }
  (void)set_socket_nonblocking(ws, sock, false);
  if (pending != 0) {
    errno = pending;
    return -1;
  }
  return 0;
}

int close_socket(SocketHandle s) noexcept {
  if (s < 0) {
    errno = WSAENOTSOCK;
    return -1;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  if (ws->closesocket(static_cast<SOCKET>(s)) == SOCKET_ERROR) {
    record_socket_error(ws);
    return -1;
  }
  return 0;
}

int poll_sockets(PollItem* items, size_t count, int timeout_ms) noexcept {
  if (timeout_ms < -1) timeout_ms = -1;
  size_t live = 0;
  for (size_t i = 0; i < count; ++i) {
    items[i].returned = 0;
    if (items[i].socket >= 0) ++live;
  }
  if (live == 0) {
    // WSAPoll refuses an empty set; waiting on nothing is a plain sleep.
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  // A small fixed array covers the usual handful of connections without
  // allocating; larger sets go through one C run-time block per call.
  WSAPOLLFD local[16];
  WSAPOLLFD* fds = local;
  if (count > 16) {
    fds = static_cast<WSAPOLLFD*>(calloc(count, sizeof(WSAPOLLFD)));
    if (fds == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // A negative descriptor becomes INVALID_SOCKET, which WSAPoll skips.
    fds[i].fd = static_cast<SOCKET>(items[i].socket);
    fds[i].events = 0;
    if (items[i].requested & kPollRead) fds[i].events |= POLLRDNORM;
    if (items[i].requested & kPollWrite) fds[i].events |= POLLWRNORM;
    fds[i].revents = 0;
  }
  int rc = ws->WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
  if (rc == SOCKET_ERROR) {
    record_socket_error(ws);
    rc = -1;
  } else if (rc > 0) {
    for (size_t i = 0; i < count; ++i) {
      short r = 0;
      if (fds[i].revents & POLLRDNORM) r |= kPollRead;
      if (fds[i].revents & POLLWRNORM) r |= kPollWrite;
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) r |= kPollError;
      items[i].returned = r;
    }
  }
  if (fds != local) {
    int saved = errno;
    free(fds);
    errno = saved;
  }
  return rc;
}

int64_t monotonic_seconds() noexcept { return monotonic_milliseconds() / 1000; }

int64_t monotonic_milliseconds() noexcept {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart / frequency * 1000 +
                              now.QuadPart % frequency * 1000 / frequency);
}

int connect_nonblocking(SocketHandle s, const SocketAddress* a, int timeout_ms) noexcept {
  if (connect_with_timeout(s, a, timeout_ms) != 0) return -1;
  return set_nonblocking(s, true);
}

}  // namespace almanac::platform
