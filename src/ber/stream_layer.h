// Stream layers: transformations stacked between a Sockbuf and its
// transport.
//
// Some connections do not carry LDAP bytes as they are: TLS encrypts them,
// and a SASL security layer wraps them in its own frames, possibly on top
// of TLS. Framing (ber_get_next) and flushing (ber_flush) must not care:
// they read and write plain LDAP bytes through the Sockbuf as always. So a
// Sockbuf holds a stack of layers, each a small record of four functions
// (read, write, pending, close) and its own state. The top layer is what
// the Sockbuf reads and writes through; each layer reads and writes the
// bytes of the one below it through read_below and write_below; the bottom
// one reaches the transport, which is what a Sockbuf without layers uses:
// the application's I/O functions when installed, else the socket.
//
// Why a stack and not a flag per feature: TLS is pushed right after the
// connect (ldaps) or on a live connection (StartTLS), and a SASL layer is
// pushed after a bind on top of whatever is there, so each feature pushes
// its own record and knows nothing of the others.
//
// What a layer must do:
// - read: up to n plain bytes into dst. Returns the count (> 0), 0 when
//   the peer ended the stream, or -1 with the socket error number set:
//   the would-block number when nothing can be had without waiting (the
//   engine polls and calls again), anything else for a failure.
// - write: up to n plain bytes. Returns the count taken (> 0; the layer
//   must then send them even if the caller does not call again before the
//   next write), or -1 with the error number set as for read. A write that
//   returned -1 with would-block is repeated with the same bytes.
// - pending: whether the layer holds plain bytes, or undecoded bytes that
//   may yield some, that a read would return without the transport being
//   readable. The engine's poll sees only the socket, so it asks this
//   before it waits (as it does for the read-ahead buffer).
// - close: ends the layer (clean: tell the peer, as TLS's close notice
//   does, when that can be done without waiting) and frees its state.
//
// Read batching (engine/read_batching.h) keeps working under layers: the
// Sockbuf still reads through its large read-ahead buffer and asks the top
// layer for as much as fits, so a layer that can return many records' worth
// at once (TLS does) fills it in one call.
#ifndef ALMANAC_BER_STREAM_LAYER_H
#define ALMANAC_BER_STREAM_LAYER_H

#include "lber.h"

namespace almanac::ber {

struct StreamLayer;

struct StreamLayerOps {
  long (*read)(StreamLayer* layer, unsigned char* dst, ber_len_t n);
  long (*write)(StreamLayer* layer, const unsigned char* src, ber_len_t n);
  bool (*pending)(const StreamLayer* layer);
  void (*close)(StreamLayer* layer, bool clean);
};

// One layer of a Sockbuf's stack. The record is allocated by whoever pushes
// it (through the allocation hooks) and freed by pop_layer/close_layers
// after its close function has run.
struct StreamLayer {
  const StreamLayerOps* ops;
  void* state;         // the layer's own
  Sockbuf* sockbuf;    // set by push_layer
  StreamLayer* below;  // null: the transport
  int kind;            // what pushed it (kLayerTls, kLayerSasl), for lookups
};

inline constexpr int kLayerTls = 1;
inline constexpr int kLayerSasl = 2;

// Puts layer on top of sb's stack.
void push_layer(Sockbuf* sb, StreamLayer* layer) noexcept;

// The topmost layer of that kind, or null.
StreamLayer* find_layer(const Sockbuf* sb, int kind) noexcept;

// Closes every layer, top first, and frees the records. clean is passed on.
void close_layers(Sockbuf* sb, bool clean) noexcept;

// Reads and writes through what lies under layer.
long read_below(StreamLayer* layer, unsigned char* dst, ber_len_t n) noexcept;
long write_below(StreamLayer* layer, const unsigned char* src, ber_len_t n) noexcept;

// Reads and writes through the whole stack (or the transport when there is
// none); the Sockbuf's buffered read and its write call these.
long stack_read(Sockbuf* sb, unsigned char* dst, ber_len_t n) noexcept;
long stack_write(Sockbuf* sb, const unsigned char* src, ber_len_t n) noexcept;

// Whether a read could return bytes without the transport being readable:
// the read-ahead buffer or any layer holds some.
bool has_pending_input(const Sockbuf* sb) noexcept;

}  // namespace almanac::ber

#endif  // ALMANAC_BER_STREAM_LAYER_H
