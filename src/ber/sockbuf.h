// The Sockbuf record: the I/O end of one connection, with its descriptor,
// its read-ahead buffer, its options and the functions it reads and writes
// through. Framing (frame.cc) and flushing (flush.cc) use it.
#ifndef ALMANAC_BER_SOCKBUF_H
#define ALMANAC_BER_SOCKBUF_H

#include "ber/element.h"
#include "ber/stream_layer.h"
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
  // Library-internal: the top of the stack of stream layers (TLS, a SASL
  // security layer) the bytes pass through; null: straight to the
  // transport. See stream_layer.h.
  almanac::ber::StreamLayer* layers;
  // Library-internal: transport writes held back to go out together in one
  // send (see hold_output). held_output is a block of held_capacity bytes
  // whose first held_length are still to be sent.
  unsigned char* held_output;
  ber_len_t held_length;
  ber_len_t held_capacity;
  int hold_depth;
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

// Writes up to n bytes through the stream layers, if any, to the transport.
// Returns the count written, or 0 or a negative value when none was.
long sockbuf_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept;

// The transport under every layer: the installed I/O functions, else the
// socket (taking only what has arrived when the engine asked for that).
long transport_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept;
long transport_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept;

// Holding output: while at least one hold is open (hold_output(sb, true)),
// transport writes are only appended to the Sockbuf's held bytes, so that
// several messages (a TLS handshake's last flight and the first request,
// an unbind and TLS's close notice) leave in one send. Held bytes are
// never left behind: once the last hold is closed, the next transport
// write appends its bytes and sends everything; send_held_output sends
// them without new bytes (the engine does so before it waits for the
// server).
void hold_output(Sockbuf* sb, bool on) noexcept;
inline bool has_held_output(const Sockbuf* sb) noexcept { return sb->held_length > 0; }
// Sends held bytes until none are left (0) or the transport refuses (-1,
// with the error number set; would-block leaves the rest held).
int send_held_output(Sockbuf* sb) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_SOCKBUF_H
