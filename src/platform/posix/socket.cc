// POSIX implementation of the engine's socket services: BSD sockets,
// getaddrinfo for name lookup (thread-safe, IPv6 and IPv4) and poll() for
// readiness, which has no descriptor ceiling.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/address_list.h"

namespace almanac::platform {

// SocketAddress is the resolver's own record; a list built for an IPv4
// address from an application's lookup is made to look the same, with a
// marker so that it is released with free() rather than freeaddrinfo().
struct SocketAddress {
  // The sole member, so resolver lists are reinterpreted as SocketAddress lists in place, and
  // ai_next links chain both kinds of list alike.
  struct addrinfo info;
};

namespace {

// Lists built by make_ipv4_address carry this flag value in ai_flags, which
// getaddrinfo never returns in a result.
constexpr int kOwnListFlag = 0x40000000;

}  // namespace

// The switch has no default, so the final return covers a value outside the enumeration.
int error_number(NetError e) noexcept {
  switch (e) {
    case NetError::kWouldBlock:
      return EAGAIN;
    case NetError::kMessageTooLong:
      return EMSGSIZE;
    case NetError::kNetworkDown:
      return ENETDOWN;
    case NetError::kTimedOut:
      return ETIMEDOUT;
    case NetError::kHostUnreachable:
      return EHOSTUNREACH;
    case NetError::kInterrupted:
      return EINTR;
    case NetError::kBrokenPipe:
      return EPIPE;
    case NetError::kInvalidArgument:
      return EINVAL;
  }
  return EINVAL;
}

// Socket errors here are errno itself, the same per-thread value that get_error_number and
// set_error_number use.
int last_error() noexcept { return errno; }

void set_last_error(int value) noexcept { errno = value; }

namespace {

// Shared by resolve_host and resolve_numeric, which differ only in extra_flags. The list belongs
// to the resolver and goes back through free_address_list. A null host returns null without
// touching errno; any getaddrinfo failure sets errno to EHOSTUNREACH, whatever the resolver
// reported.
SocketAddress* lookup(const char* host, int port, int extra_flags) noexcept {
  if (host == nullptr) return nullptr;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port text built below, so AI_NUMERICSERV skips any
  // service-name lookup.
  hints.ai_flags = AI_NUMERICSERV | extra_flags;
  char service[16];
  // Only the low 16 bits count: port 70000 becomes 4464. Sixteen bytes hold "65535" easily.
  snprintf(service, sizeof service, "%d", port & 0xffff);
  struct addrinfo* result = nullptr;
  // A reported success with no records counts as a failure too.
  if (getaddrinfo(host, service, &hints, &result) != 0 || result == nullptr) {
    errno = EHOSTUNREACH;
    return nullptr;
  }
  // addrinfo is the first (and only) member of SocketAddress, so a pointer
  // to one is a pointer to the other.
  return reinterpret_cast<SocketAddress*>(result);
}

}  // namespace

SocketAddress* resolve_host(const char* host, int port) noexcept { return lookup(host, port, 0); }

SocketAddress* resolve_numeric(const char* host, int port) noexcept {
  return lookup(host, port, AI_NUMERICHOST);
}

// A null host entry gives null; addresses_from_host_entry reads each entry of h_addr_list as four
// IPv4 bytes.
char* const* host_entry_addresses(const void* host_entry) noexcept {
  const struct hostent* he = static_cast<const struct hostent*>(host_entry);
  return he != nullptr ? he->h_addr_list : nullptr;
}

// Sets the link through the embedded addrinfo, so next_address and free_address_list follow it
// like a resolver link.
void link_address(SocketAddress* tail, SocketAddress* next) noexcept { tail->info.ai_next = &next->info; }

// The cast to uint16_t keeps only the port's low 16 bits, as lookup's mask does.
SocketAddress* make_ipv4_address(const unsigned char addr[4], int port) noexcept {
  // One block holds the addrinfo and the socket address it points to. The
  // resolver's records come from the C run time too, so both kinds of list
  // are released by the C run time, never by the library's hooks.
  struct Block {
    SocketAddress a;
    struct sockaddr_in sin;
  };
  // calloc zeroes every field not set below, including ai_next, so a new block ends its list.
  Block* b = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (b == nullptr) return nullptr;
  b->sin.sin_family = AF_INET;
  b->sin.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&b->sin.sin_addr, addr, 4);
  // is_own_address_list tests for exactly this value. free_address_list then frees each block with
  // free, which also releases the sockaddr, since it lives in the same block.
  b->a.info.ai_flags = kOwnListFlag;
  b->a.info.ai_family = AF_INET;
  b->a.info.ai_socktype = SOCK_STREAM;
  b->a.info.ai_addrlen = sizeof(struct sockaddr_in);
  b->a.info.ai_addr = reinterpret_cast<struct sockaddr*>(&b->sin);
  return &b->a;
}

// The same single-block layout for a Unix-domain socket path.
SocketAddress* make_local_address(const char* path) noexcept {
  struct Block {
    SocketAddress a;
    struct sockaddr_un sun;
  };
  // A path of sizeof(sun_path) characters or more leaves no room for the NUL, so it fails with
  // EINVAL.
  if (path == nullptr || strlen(path) >= sizeof(sockaddr_un{}.sun_path)) {
    errno = EINVAL;
    return nullptr;
  }
  Block* b = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (b == nullptr) return nullptr;
  b->sun.sun_family = AF_UNIX;
  // The copy includes the NUL. ai_addrlen is the whole structure's size, not the path's length.
  memcpy(b->sun.sun_path, path, strlen(path) + 1);
  b->a.info.ai_flags = kOwnListFlag;
  b->a.info.ai_family = AF_UNIX;
  b->a.info.ai_socktype = SOCK_STREAM;
  b->a.info.ai_addrlen = sizeof(struct sockaddr_un);
  b->a.info.ai_addr = reinterpret_cast<struct sockaddr*>(&b->sun);
  return &b->a;
}

// Reports this process's effective ids; the peer's socket is not consulted, and the call never
// fails.
bool local_peer_identity(unsigned long* uid, unsigned long* gid) noexcept {
  *uid = static_cast<unsigned long>(geteuid());
  *gid = static_cast<unsigned long>(getegid());
  return true;
}

// Null-safe, unlike link_address and is_own_address_list, which need a non-null address.
SocketAddress* next_address(SocketAddress* a) noexcept {
  if (a == nullptr) return nullptr;
  return reinterpret_cast<SocketAddress*>(a->info.ai_next);
}

// Looks only at the head: addresses_from_host_entry builds every block of a list with
// make_ipv4_address, so the head speaks for the whole chain.
bool is_own_address_list(const SocketAddress* list) noexcept { return list->info.ai_flags == kOwnListFlag; }

// freeaddrinfo releases the whole chain from its head.
void free_resolver_list(SocketAddress* list) noexcept { freeaddrinfo(&list->info); }

// With no address the domain falls back to IPv4. Protocol 0 takes the system's default for a
// stream socket.
void stream_socket_parameters(const SocketAddress* a, int* domain, int* type, int* protocol) noexcept {
  *domain = a != nullptr ? a->info.ai_family : AF_INET;
  *type = SOCK_STREAM;
  *protocol = 0;
}

// Writes "a.b.c.d:port", "[v6]:port" or the socket path, with the port in host order. snprintf
// cuts a text that is too long but still ends it with a NUL, and the call returns true. Other
// families return false with out empty.
bool address_text(const SocketAddress* a, char* out, size_t size) noexcept {
  if (size == 0) return false;
  out[0] = '\0';
  if (a == nullptr || a->info.ai_addr == nullptr) return false;
  // INET6_ADDRSTRLEN is large enough for either numeric form.
  char host[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = a->info.ai_addr;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return false;
    snprintf(out, size, "%s:%u", host, static_cast<unsigned>(ntohs(in->sin_port)));
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return false;
    snprintf(out, size, "[%s]:%u", host, static_cast<unsigned>(ntohs(in6->sin6_port)));
    return true;
  }
  if (sa->sa_family == AF_UNIX) {
    snprintf(out, size, "%s", reinterpret_cast<const sockaddr_un*>(sa)->sun_path);
    return true;
  }
  return false;
}

// The pointer and *length together are what connect takes. A null address gives null and a length
// of 0.
const void* raw_address(const SocketAddress* a, int* length) noexcept {
  if (a == nullptr) {
    *length = 0;
    return nullptr;
  }
  *length = static_cast<int>(a->info.ai_addrlen);
  return a->info.ai_addr;
}

// fd_set helpers for select-style callers. Descriptors outside 0..FD_SETSIZE-1 are ignored by add
// and reported absent by has, because FD_SET or FD_ISSET there would reach past the set.
size_t descriptor_set_size() noexcept { return sizeof(fd_set); }

int descriptor_set_capacity() noexcept { return FD_SETSIZE; }

void descriptor_set_clear(void* set) noexcept { FD_ZERO(static_cast<fd_set*>(set)); }

void descriptor_set_add(void* set, int descriptor) noexcept {
  if (descriptor >= 0 && descriptor < FD_SETSIZE) FD_SET(descriptor, static_cast<fd_set*>(set));
}

bool descriptor_set_has(const void* set, int descriptor) noexcept {
  return descriptor >= 0 && descriptor < FD_SETSIZE && FD_ISSET(descriptor, static_cast<const fd_set*>(set));
}

namespace {

// Reads and then rewrites the flags, so other status flags are kept. Returns fcntl's result: -1
// with errno on failure.
int set_fd_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

}  // namespace

// The descriptor itself is the handle. The domain comes from a's family, and the type is always
// SOCK_STREAM.
SocketHandle open_stream_socket(const SocketAddress* a, bool nonblocking) noexcept {
  if (a == nullptr) {
    errno = EINVAL;
    return kInvalidSocket;
  }
  // Open the socket close-on-exec (and non-blocking, when asked) at once,
  // so that a child process started by another thread never inherits it
  // and no further calls are needed.
#ifdef SOCK_NONBLOCK
  int fd =
      socket(a->info.ai_family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return kInvalidSocket;
#else
  // Without SOCK_NONBLOCK the mode is changed afterwards. If that fails, errno is saved across
  // close so the caller sees why the mode change failed.
  int fd = socket(a->info.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  if (nonblocking && set_fd_nonblocking(fd, true) != 0) {
    int saved = errno;
    (void)close(fd);
    errno = saved;
    return kInvalidSocket;
  }
#endif
#ifdef SO_NOSIGPIPE
  // Where SO_NOSIGPIPE exists, writing to a closed peer reports EPIPE instead of raising SIGPIPE.
  // A failure to set it is ignored.
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

// A negative handle fails with EBADF before fcntl is called.
int set_nonblocking(SocketHandle s, bool on) noexcept {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  return set_fd_nonblocking(static_cast<int>(s), on);
}

// The receive low-water mark must be at least one byte, so smaller counts fail with EINVAL.
int set_receive_low_water(SocketHandle s, int bytes) noexcept {
  if (s < 0 || bytes < 1) {
    errno = EINVAL;
    return -1;
  }
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

int set_no_delay(SocketHandle s) noexcept {
  int on = 1;
  return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The peer's port in host order for IPv4 or IPv6. An unconnected socket or any other family, such
// as Unix-domain, gives -1.
int peer_port(SocketHandle s) noexcept {
  struct sockaddr_storage a;
  socklen_t n = sizeof a;
  if (::getpeername(static_cast<int>(s), reinterpret_cast<struct sockaddr*>(&a), &n) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

// A check that never waits, with both calls retried on EINTR. kQuiet means nothing is pending.
// kBytes means a byte is waiting; it is peeked, so the next read still gets it. kClosed covers end
// of stream, errors and a failed poll.
PeerState peek_peer_state(SocketHandle s) noexcept {
  struct pollfd p = {static_cast<int>(s), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return PeerState::kQuiet;
  if (n < 0) return PeerState::kClosed;
  char byte;
  ssize_t got;
  do {
    got = ::recv(static_cast<int>(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return PeerState::kBytes;
  // The socket was reported readable but has nothing to peek yet, so it counts as quiet, not
  // closed.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerState::kQuiet;
  return PeerState::kClosed;
}

// NI_NAMEREQD turns a peer with no name into a failure instead of numeric text. The caller needs
// at least one byte of out.
bool peer_host_name(SocketHandle s, char* out, size_t size) noexcept {
  struct sockaddr_storage a;
  socklen_t n = sizeof a;
  if (size == 0 ||
      ::getpeername(static_cast<int>(s), reinterpret_cast<struct sockaddr*>(&a), &n) != 0) {
    return false;
  }
  return ::getnameinfo(reinterpret_cast<const struct sockaddr*>(&a), n, out,
                       static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0;
}

// First enables keepalive; if that fails, returns -1. Then each positive parameter is set through
// the option this system defines, and zero or less keeps the system default. A parameter that is
// asked for but cannot be set makes the result -1, though keepalive stays on.
int set_keepalive(SocketHandle s, int idle_s, int probes, int interval_s) noexcept {
  const int fd = static_cast<int>(s);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  int rc = 0;
#if defined(TCP_KEEPIDLE)
  if (idle_s > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) rc = -1;
#elif defined(TCP_KEEPALIVE)
  // TCP_KEEPALIVE holds the idle time on systems without TCP_KEEPIDLE.
  if (idle_s > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle_s, sizeof idle_s) != 0) rc = -1;
#else
  if (idle_s > 0) rc = -1;
#endif
#if defined(TCP_KEEPCNT)
  if (probes > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) rc = -1;
#else
  if (probes > 0) rc = -1;
#endif
#if defined(TCP_KEEPINTVL)
  if (interval_s > 0 &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0)
    rc = -1;
#else
  if (interval_s > 0) rc = -1;
#endif
  return rc;
}

// Returns 1 when ready, 0 on timeout and -1 with errno on failure. Any timeout below -1 means no
// limit. After an EINTR the full timeout starts again.
int wait_writable(SocketHandle s, int timeout_ms) noexcept {
  struct pollfd p;
  p.fd = static_cast<int>(s);
  p.events = POLLOUT;
  p.revents = 0;
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms < -1 ? -1 : timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // An error or hang-up also makes poll report the socket as ready, so that case returns 1 as
  // well.
  return rc > 0 ? 1 : rc;
}

namespace {

// Connects the non-blocking socket fd to a, waiting at most timeout_ms.
// 0 or -1 with errno set.
int connect_and_wait(int fd, const SocketAddress* a, int timeout_ms) {
  // connect is restarted when a signal interrupts it.
  int rc;
  do {
    rc = connect(fd, a->info.ai_addr, a->info.ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  // EINPROGRESS is the normal answer for a non-blocking socket, and EAGAIN is treated the same
  // way. Any other errno fails at once.
  if (errno != EINPROGRESS && errno != EAGAIN) return -1;
  if (timeout_ms < -1) timeout_ms = -1;
  struct pollfd p;
  p.fd = fd;
  p.events = POLLOUT | POLLIN;
  p.revents = 0;
  // A monotonic deadline keeps clock changes from stretching the wait. With -1 the wait stays
  // unbounded, and with 0 poll runs once.
  int64_t deadline = timeout_ms >= 0 ? monotonic_milliseconds() + timeout_ms : 0;
  int ready;
  for (;;) {
    int wait = timeout_ms;
    // Recomputed after each EINTR: a 5000 ms limit interrupted at 3200 ms waits the remaining
    // 1800.
    if (timeout_ms > 0) {
      int64_t left = deadline - monotonic_milliseconds();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  // Writable without an error or hang-up: connected. Otherwise the socket
  // tells why.
  if ((p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT) != 0) return 0;
  int pending = 0;
  socklen_t len = sizeof pending;
  // SO_ERROR holds the outcome of the connect. If getsockopt itself fails, its errno becomes the
  // result. A pending value of zero, despite error or hang-up flags, counts as connected.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
  if (pending == 0) return 0;
  errno = pending;
  return -1;
}

}  // namespace

// Makes the socket non-blocking so the connect can be bounded, then sets it back to blocking,
// whatever its mode was before.
int connect_with_timeout(SocketHandle s, const SocketAddress* a, int timeout_ms) noexcept {
  if (s < 0 || a == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = static_cast<int>(s);
  if (set_fd_nonblocking(fd, true) != 0) return -1;
  int rc = connect_and_wait(fd, a, timeout_ms);
  // Saved so that restoring the mode cannot overwrite the connect's reason.
  int saved = errno;
  (void)set_fd_nonblocking(fd, false);
  errno = saved;
  return rc;
}

// The caller's socket should already be non-blocking; its mode is left unchanged.
int connect_nonblocking(SocketHandle s, const SocketAddress* a, int timeout_ms) noexcept {
  if (s < 0 || a == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return connect_and_wait(static_cast<int>(s), a, timeout_ms);
}

// A negative handle fails with EBADF before close is called.
int close_socket(SocketHandle s) noexcept {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  return close(static_cast<int>(s));
}

// Returns what poll returns: the count of ready items, 0 on timeout, or -1 with errno, with no
// retry on EINTR. Every item's returned field is cleared first, so it reads zero after a timeout
// or failure.
int poll_sockets(PollItem* items, size_t count, int timeout_ms) noexcept {
  if (timeout_ms < -1) timeout_ms = -1;
  // A small fixed array covers the usual handful of connections without
  // allocating; larger sets go through one C run-time block per call.
  struct pollfd local[16];
  struct pollfd* fds = local;
  if (count > 16) {
    fds = static_cast<struct pollfd*>(calloc(count, sizeof(struct pollfd)));
    if (fds == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // A negative handle becomes -1, which poll ignores, so that item comes back with returned 0.
    fds[i].fd = items[i].socket >= 0 ? static_cast<int>(items[i].socket) : -1;
    fds[i].events = 0;
    if (items[i].requested & kPollRead) fds[i].events |= POLLIN;
    if (items[i].requested & kPollWrite) fds[i].events |= POLLOUT;
    fds[i].revents = 0;
    items[i].returned = 0;
  }
  int rc = poll(fds, static_cast<nfds_t>(count), timeout_ms);
  if (rc > 0) {
    for (size_t i = 0; i < count; ++i) {
      short r = 0;
      if (fds[i].revents & POLLIN) r |= kPollRead;
      if (fds[i].revents & POLLOUT) r |= kPollWrite;
      // POLLNVAL, reported for a descriptor that is not open, counts as an error as well.
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) r |= kPollError;
      items[i].returned = r;
    }
  }
  // Saving errno around free keeps poll's errno for the caller.
  if (fds != local) {
    int saved = errno;
    free(fds);
    errno = saved;
  }
  return rc;
}

// Whole seconds from the same clock, with the remainder cut off.
int64_t monotonic_seconds() noexcept { return monotonic_milliseconds() / 1000; }

// 12 s and 345678901 ns give 12345 ms; the nanoseconds are cut off, not rounded.
int64_t monotonic_milliseconds() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace almanac::platform
