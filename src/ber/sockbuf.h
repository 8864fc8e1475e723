// The Sockbuf record: the I/O end of one connection, with its descriptor,
// its read-ahead buffer, its options and the functions it reads and writes
// through. Framing (frame.cc) and flushing (flush.cc) use it.
#ifndef ALMANAC_BER_SOCKBUF_H
#define ALMANAC_BER_SOCKBUF_H

#include "ber/element.h"
#include "lber.h"

namespace almanac::ber {

// Bits of sockbuf::sockbuf_flags (the option numbers themselves).
constexpr int kSockbufCopyOutput = SOCKBUF_OPTION_COPY_OUTPUT;
constexpr int kSockbufCopyOutputOnly = SOCKBUF_OPTION_COPY_OUTPUT_ONLY;
constexpr int kSockbufMaxIncoming = SOCKBUF_OPTION_MAX_INCOMING;
constexpr int kSockbufReadExact = SOCKBUF_OPTION_READ_EXACT;
constexpr int kSockbufValidTag = SOCKBUF_OPTION_VALID_TAG;

// An internal bit beside the option bits: reads through the built-in
// socket calls take only what has already arrived and never wait. The
// engine sets it on its connections, which it polls itself, so that a
// message that stops arriving half-way cannot hold a caller past the
// time-out it gave; framing then reports would-block and keeps its
// progress.
constexpr int kSockbufReadAvailableOnly = 0x10000;

// Size of the read-ahead buffer unless the engine asks for a larger one
// (set_read_ahead_capacity).
constexpr ber_len_t kReadAheadSize = 8192;

// A security layer between the framing and the connection, such as the
// one a SASL bind negotiates: it turns the clear bytes the framing reads
// and writes into the protected stream on the wire. A layer reaches the
// connection through sockbuf_raw_read and sockbuf_raw_write, so it sits
// above the application's I/O functions and the built-in socket calls
// alike. Reads follow the raw read's rules: a count, 0 at the end of the
// stream, or -1 with the error number set (would-block when nothing whole
// has arrived yet). The Sockbuf owns its layer and disposes of it when it
// drops it.
struct SockbufLayer {
  long (*read)(SockbufLayer* layer, Sockbuf* sb, unsigned char* dst, ber_len_t n);
  long (*write)(SockbufLayer* layer, Sockbuf* sb, const unsigned char* src, ber_len_t n);
  // True when the layer holds clear bytes it has not handed out yet, which
  // no poll of the socket would announce.
  bool (*has_buffered)(const SockbufLayer* layer);
  void (*dispose)(SockbufLayer* layer);
};

}  // namespace almanac::ber

struct sockbuf {
  LBER_SOCKET descriptor;
  // Only buffer, position (next unread byte), end (one past the last byte
  // received) and flags are used.
  BerElement read_ahead;
  int sockbuf_flags;
  LBER_SOCKET copy_descriptor;
  ber_len_t max_incoming;
  ber_tag_t valid_tag;
  BERSockbufReadFunction read_function;
  BERSockbufWriteFunction write_function;
  SockbufIoFunctions io_functions;
  // Library-internal: the read-ahead buffer's size when the engine has
  // enlarged it for a connection that streams many messages; 0 means
  // kReadAheadSize.
  ber_len_t read_ahead_capacity;
  // Library-internal: the security layer, owned, or null.
  almanac::ber::SockbufLayer* layer;
};

namespace almanac::ber {

// Reads up to n bytes (n > 0) into dst through the read-ahead buffer.
// Returns the count copied, or -1 when nothing could be read (the error
// number is left as the read set it).
long sockbuf_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept;

// Makes the read-ahead buffer hold capacity bytes from now on (never less
// than kReadAheadSize), keeping any bytes it holds. False, with nothing
// changed, when memory for the larger buffer is not there.
bool set_read_ahead_capacity(Sockbuf* sb, ber_len_t capacity) noexcept;

// Writes up to n bytes through the installed write function or the socket.
// Returns the count written, or 0 or a negative value when none was.
long sockbuf_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept;

// The connection beneath any layer: the installed I/O functions or the
// socket (taking only what has arrived when kSockbufReadAvailableOnly is
// set). Same results as sockbuf_read's source and sockbuf_write.
long sockbuf_raw_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept;
long sockbuf_raw_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept;

// Puts layer under the framing; an earlier layer is disposed of. Bytes
// already read ahead stay and are delivered first (they arrived before the
// layer began).
void sockbuf_install_layer(Sockbuf* sb, SockbufLayer* layer) noexcept;

// True when bytes wait in the read-ahead buffer or in the layer, so that a
// read can make progress without the socket being readable.
[[nodiscard]] bool sockbuf_has_buffered(const Sockbuf* sb) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_SOCKBUF_H
