// Windows implementation of the Sockbuf's socket and descriptor calls,
// through the socket library bound at run time. Failures leave the socket
// library's error number in the C run-time error number, where the codec
// and the engine read it. Windows sockets raise no signal when the peer has
// gone, so sends need no flag for that.

#include "platform/socket_io.h"

#include <io.h>

#include <cerrno>
#include <climits>

#include "platform/windows/winsock.h"

namespace almanac::platform {

namespace {

constexpr int kMaxSlices = 16;

int clamp_length(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

}  // namespace

long socket_receive(SocketDescriptor socket, void* buffer, size_t length) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  int n =
      ws->recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), clamp_length(length), 0);
  if (n == SOCKET_ERROR) record_socket_error(ws);
  return n;
}

long socket_receive_available(SocketDescriptor socket, void* buffer, size_t length) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  // There is no per-call "do not wait" flag: look first, and read only
  // when something (data, the peer's close or an error) is there.
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  int ready = ws->WSAPoll(&p, 1, 0);
  if (ready == SOCKET_ERROR) {
    record_socket_error(ws);
    return -1;
  }
  if (ready == 0) {
    errno = WSAEWOULDBLOCK;
    return -1;
  }
  return socket_receive(socket, buffer, length);
}

long socket_send(SocketDescriptor socket, const void* buffer, size_t length) noexcept {
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  int n = ws->send(static_cast<SOCKET>(socket), static_cast<const char*>(buffer),
                   clamp_length(length), 0);
  if (n == SOCKET_ERROR) record_socket_error(ws);
  return n;
}

long socket_gather_send(SocketDescriptor socket, const IoSlice* slices, int count) noexcept {
  if (count < 0 || count > kMaxSlices) {
    errno = EINVAL;
    return -1;
  }
  const Winsock* ws = winsock();
  if (ws == nullptr) return -1;
  WSABUF bufs[kMaxSlices];
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(const_cast<void*>(slices[i].data));
    bufs[i].len = slices[i].length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(slices[i].length);
  }
  DWORD sent = 0;
  if (ws->WSASend(static_cast<SOCKET>(socket), bufs, static_cast<DWORD>(count), &sent, 0, nullptr,
                  nullptr) == SOCKET_ERROR) {
    record_socket_error(ws);
    return -1;
  }
  return static_cast<long>(sent);
}

long descriptor_write(int descriptor, const void* buffer, size_t length) noexcept {
  return _write(descriptor, buffer, length > INT_MAX ? INT_MAX : static_cast<unsigned>(length));
}

int socket_error() noexcept { return errno; }

void set_socket_error(int error) noexcept { errno = error; }

int error_invalid_argument() noexcept { return EINVAL; }

int error_message_too_long() noexcept { return WSAEMSGSIZE; }

}  // namespace almanac::platform
