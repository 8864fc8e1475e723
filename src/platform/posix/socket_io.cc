// POSIX implementation of the Sockbuf's socket and descriptor calls.

#include "platform/socket_io.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace almanac::platform {

namespace {

// Sockets on this platform raise SIGPIPE when written after the peer has
// gone; the library must report that as an error instead of ending the
// application.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Upper bound on slices per gather send. The iovec array below has this fixed size on the stack,
// so a larger count is refused with EINVAL before anything is copied.
constexpr int kMaxSlices = 16;

}  // namespace

// Each call here retries while it fails with EINTR, so a signal during the wait is never reported
// as an error. Any other failure returns -1 and leaves errno for socket_error() to read.
long socket_receive(SocketDescriptor socket, void* buffer, size_t length) noexcept {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// MSG_DONTWAIT makes this one recv non-blocking even on a blocking socket, so when no bytes have
// arrived it returns -1 with EAGAIN or EWOULDBLOCK.
long socket_receive_available(SocketDescriptor socket, void* buffer, size_t length) noexcept {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), buffer, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long socket_send(SocketDescriptor socket, const void* buffer, size_t length) noexcept {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(socket), buffer, length, kSendFlags);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long socket_gather_send(SocketDescriptor socket, const IoSlice* slices, int count) noexcept {
  if (count < 0 || count > kMaxSlices) {
    errno = EINVAL;
    return -1;
  }
  struct iovec iov[kMaxSlices];
  for (int i = 0; i < count; ++i) {
    // iovec's base pointer is non-const, so the const is cast away; sendmsg only reads the slices.
    iov[i].iov_base = const_cast<void*>(slices[i].data);
    iov[i].iov_len = slices[i].length;
  }
  // Zero-initialising the header leaves no destination address (the socket is already connected)
  // and no control data.
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    n = ::sendmsg(static_cast<int>(socket), &msg, kSendFlags);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long descriptor_write(int descriptor, const void* buffer, size_t length) noexcept {
  ssize_t n;
  do {
    n = ::write(descriptor, buffer, length);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// errno is per thread, so this reads the calling thread's last failure, which any later failing
// library call on that thread overwrites.
int socket_error() noexcept { return errno; }

void set_socket_error(int error) noexcept { errno = error; }

int error_invalid_argument() noexcept { return EINVAL; }

int error_message_too_long() noexcept { return EMSGSIZE; }

}  // namespace almanac::platform
