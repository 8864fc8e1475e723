// The socket and descriptor calls the BER codec's Sockbuf reads and writes
// through: receive, send, gather-send, the low-level descriptor write used
// to copy output, and the error number these calls leave behind. Each port
// implements them in its own folder (posix/, later win/); nothing above
// this layer includes a system socket header.
#ifndef ALMANAC_PLATFORM_SOCKET_IO_H
#define ALMANAC_PLATFORM_SOCKET_IO_H

#include <cstddef>
#include <cstdint>

namespace almanac::platform {

// A socket as the library stores it (wide enough for every platform's
// handle).
using SocketDescriptor = int64_t;

// One piece of a gather write.
struct IoSlice {
  const void* data;
  size_t length;
};

// Receives up to length bytes with no flags. Returns the count received,
// 0 when the peer has closed, or -1 with the error number set.
long socket_receive(SocketDescriptor socket, void* buffer, size_t length) noexcept;

// Receives up to length bytes that have already arrived, without waiting
// for more: -1 with the would-block error number when there are none. The
// result loop reads through this so that a message that stops half-way
// leaves it free to honour the caller's time-out.
long socket_receive_available(SocketDescriptor socket, void* buffer, size_t length) noexcept;

// Sends up to length bytes with no flags (a closed peer yields an error
// rather than a signal). Returns the count sent, or -1 with the error
// number set.
long socket_send(SocketDescriptor socket, const void* buffer, size_t length) noexcept;

// Sends the slices in order in one call. Returns the count sent, or -1.
long socket_gather_send(SocketDescriptor socket, const IoSlice* slices, int count) noexcept;

// Writes to a C run-time file descriptor (the copy-output option).
// Returns the count written, or -1.
long descriptor_write(int descriptor, const void* buffer, size_t length) noexcept;

// The error number of the last failed socket call on this thread, and a way
// to set it (framing reports a refused tag or an oversized message there).
int socket_error() noexcept;
void set_socket_error(int error) noexcept;

// Platform values of the error numbers the codec sets itself.
int error_invalid_argument() noexcept;
int error_message_too_long() noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_SOCKET_IO_H
