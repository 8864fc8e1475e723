// The socket services the protocol engine needs from the operating system:
// opening, connecting (with a time-out), polling for readability and
// closing stream sockets, name lookup, and the platform's error numbers.
// The engine never includes an OS header: a port to another system
// provides these functions in its own folder (src/platform/<os>/).
//
// Every function here is thread-safe. Errors come back as a return value
// of -1 (or a null list) with the platform's error number available from
// last_error(); nothing throws or prints.
#ifndef ALMANAC_PLATFORM_SOCKET_H
#define ALMANAC_PLATFORM_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace almanac::platform {

// A socket descriptor; kInvalidSocket when there is none.
using SocketHandle = int64_t;
constexpr SocketHandle kInvalidSocket = -1;

// The error conditions the engine tells apart. error_number() maps each to
// the platform's own number, which is what the engine stores through the
// handle's set-errno function and compares with what get-errno returns.
enum class NetError {
  kWouldBlock,       // a non-blocking call found nothing to do yet
  kMessageTooLong,   // a length beyond what the protocol accepts
  kNetworkDown,      // the socket service is unavailable
  kTimedOut,         // a connect time-out ran out
  kHostUnreachable,  // a name could not be resolved to an address
  kInterrupted,      // a wait was interrupted by a signal
  kBrokenPipe,       // the peer closed the connection while we wrote
  kInvalidArgument,  // a descriptor or argument the call cannot take
};
[[nodiscard]] int error_number(NetError e) noexcept;

// The calling thread's current error number, and a way to set it.
[[nodiscard]] int last_error() noexcept;
void set_last_error(int value) noexcept;

// One resolved socket address, opaque to the engine. Lists are singly
// linked and released with free_address_list.
struct SocketAddress;

// Resolves host (a name, a dotted IPv4 address or an IPv6 literal without
// brackets) for a stream connection to port, in the order the resolver
// prefers. Returns null when the name cannot be resolved (last_error() is
// then the host-unreachable number). Memory comes from the system resolver,
// not the library's hooks, so a list must be freed with free_address_list.
[[nodiscard]] SocketAddress* resolve_host(const char* host, int port) noexcept;
// As resolve_host, but accepts only numeric addresses (IPv4 dotted or IPv6
// literal) and never consults the name service. Null for anything else.
[[nodiscard]] SocketAddress* resolve_numeric(const char* host, int port) noexcept;
// Builds a list from the null-terminated address list of a host entry (the
// record an application's name lookup returns: 4-byte IPv4 addresses).
// Null when the entry has no address or memory runs out.
[[nodiscard]] SocketAddress* addresses_from_host_entry(const void* host_entry, int port) noexcept;
// Builds a one-element list for a 4-byte IPv4 address in network order, as
// an application's own name lookup returns it. Null when out of memory.
[[nodiscard]] SocketAddress* make_ipv4_address(const unsigned char addr[4], int port) noexcept;
// Builds a one-element list for a local (Unix-domain) stream socket at the
// file system path. Null when the platform has no local sockets, the path
// is too long for a socket address (last_error() is then the
// invalid-argument number) or memory runs out.
[[nodiscard]] SocketAddress* make_local_address(const char* path) noexcept;
// The user and group IDs under which a local socket's server sees this
// process (its effective IDs). False where there are no local sockets.
[[nodiscard]] bool local_peer_identity(unsigned long* uid, unsigned long* gid) noexcept;
[[nodiscard]] SocketAddress* next_address(SocketAddress* a) noexcept;
void free_address_list(SocketAddress* list) noexcept;

// The arguments a socket() call needs for a stream socket to a (domain,
// type, protocol), and the raw socket address and its length, for
// applications that create and connect sockets through their own
// functions.
void stream_socket_parameters(const SocketAddress* a, int* domain, int* type, int* protocol) noexcept;
const void* raw_address(const SocketAddress* a, int* length) noexcept;
// The address as numeric text with its port ("192.0.2.1:389",
// "[2001:db8::1]:389", or a local socket's path), for diagnostics. False
// (out empty) when the family is unknown.
bool address_text(const SocketAddress* a, char* out, size_t size) noexcept;

// A descriptor set in the layout the platform's select() takes, for
// applications that supply their own select. Descriptors from 0 up to
// descriptor_set_capacity() - 1 fit.
[[nodiscard]] size_t descriptor_set_size() noexcept;
[[nodiscard]] int descriptor_set_capacity() noexcept;
void descriptor_set_clear(void* set) noexcept;
void descriptor_set_add(void* set, int descriptor) noexcept;
[[nodiscard]] bool descriptor_set_has(const void* set, int descriptor) noexcept;

// Opens a stream socket of the address's family, close-on-exec, and
// non-blocking when asked. Returns kInvalidSocket on failure.
[[nodiscard]] SocketHandle open_stream_socket(const SocketAddress* a,
                                              bool nonblocking = false) noexcept;
// Connects s to a, waiting at most timeout_ms milliseconds (-1: no limit,
// 0: only an immediate success counts). Returns 0 or -1; on a time-out
// last_error() is the timed-out number, otherwise the connect error.
[[nodiscard]] int connect_with_timeout(SocketHandle s, const SocketAddress* a, int timeout_ms) noexcept;
// The same for a socket opened non-blocking, which stays so.
[[nodiscard]] int connect_nonblocking(SocketHandle s, const SocketAddress* a,
                                      int timeout_ms) noexcept;
// Switches s between blocking and non-blocking mode; returns 0 or -1.
int set_nonblocking(SocketHandle s, bool on) noexcept;
// Sets how many bytes must have arrived on s before a poll reports it
// readable (1 is the usual mark). Reads that take only what has arrived
// are not affected. Returns 0, or -1 when the platform cannot do it.
int set_receive_low_water(SocketHandle s, int bytes) noexcept;
// Sends small writes at once instead of holding them until the peer
// acknowledges earlier ones (TLS writes several small records in a row,
// which would otherwise wait for delayed acknowledgements). 0 or -1.
int set_no_delay(SocketHandle s) noexcept;
// The port of the remote end of the connected stream socket s, or -1 when
// it cannot be told.
[[nodiscard]] int peer_port(SocketHandle s) noexcept;
// The host name the address of the remote end of s maps to (a reverse
// lookup), at most size - 1 bytes and a terminator into out. False when
// the address has no name or the lookup fails.
[[nodiscard]] bool peer_host_name(SocketHandle s, char* out, size_t size) noexcept;
// Turns TCP keepalive on for s and sets the idle time before the first
// probe, the number of unanswered probes and the time between probes
// (seconds; 0 keeps the system's value). Returns 0, or -1 when keepalive
// cannot be turned on or a value cannot be set (the rest are still set).
int set_keepalive(SocketHandle s, int idle_s, int probes, int interval_s) noexcept;
// What waits on the connected stream socket s, seen without reading it or
// waiting: nothing, bytes, or the end of the stream (the peer closed or
// reset the connection, or the socket failed).
enum class PeerState { kQuiet, kBytes, kClosed };
[[nodiscard]] PeerState peek_peer_state(SocketHandle s) noexcept;
// Waits until s can take more bytes (timeout_ms -1: no limit). Returns 1
// when writable (or failed: the write then reports it), 0 on time-out, -1
// on error.
[[nodiscard]] int wait_writable(SocketHandle s, int timeout_ms) noexcept;
// Closes s; returns 0 or -1.
int close_socket(SocketHandle s) noexcept;

// One entry of a readiness poll: the descriptor, the events asked for and
// the events seen. A negative descriptor is skipped.
struct PollItem {
  SocketHandle socket;
  short requested;
  short returned;
};
constexpr short kPollRead = 1;     // readable (or closed, or failed)
constexpr short kPollWrite = 4;    // writable
constexpr short kPollError = 8;    // error or hang-up, reported as well as readable

// Waits until one of the items is ready or timeout_ms passes (-1: no
// limit). Fills the returned events. Returns the number of ready items, 0
// on time-out, -1 on error (last_error() tells which, e.g. interrupted).
// Not limited by any descriptor ceiling.
[[nodiscard]] int poll_sockets(PollItem* items, size_t count, int timeout_ms) noexcept;

// Monotonic time in seconds, for counting down time-outs.
[[nodiscard]] int64_t monotonic_seconds() noexcept;
// Monotonic time in milliseconds.
[[nodiscard]] int64_t monotonic_milliseconds() noexcept;

}  // namespace almanac::platform

#endif  // ALMANAC_PLATFORM_SOCKET_H
