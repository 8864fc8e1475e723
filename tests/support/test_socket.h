// The few socket calls the scripted fake server needs, on loopback only,
// for each platform the tests run on (posix/socket.cc, windows/socket.cc).
#ifndef ALMANAC_TEST_SUPPORT_TEST_SOCKET_H
#define ALMANAC_TEST_SUPPORT_TEST_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace almanac_test::test_socket {

using Handle = std::intptr_t;
constexpr Handle kNone = -1;

// A socket listening on 127.0.0.1 at a port the system picks (stored in
// *port); kNone with *error set when that fails.
Handle listen_loopback(int* port, std::string* error);
// The next connection waiting on listener, with small writes sent at once;
// kNone when there is none.
Handle accept_connection(Handle listener);
// 1 when h has bytes (or an end) to read, 0 after timeout_ms, -1 on error.
int wait_readable(Handle h, int timeout_ms);
// Reads what has arrived, up to size bytes: the count, 0 at the end, -1 on
// error.
long receive(Handle h, void* buffer, std::size_t size);
// Writes some of the bytes without raising a signal: the count, or -1.
long send_some(Handle h, const void* bytes, std::size_t size);
void close_socket(Handle h);
// Closes h with a reset instead of an orderly end.
void reset_socket(Handle h);
// Ends both directions, waking a thread blocked on h.
void shutdown_socket(Handle h);

}  // namespace almanac_test::test_socket

#endif  // ALMANAC_TEST_SUPPORT_TEST_SOCKET_H
