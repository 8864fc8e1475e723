// The TLS stream layer on SChannel: the record of one session (its
// credentials, its security context and the buffers of ciphertext read and
// written through the layer below) and the layer's functions, shared by
// the handshake (session.cc) and the record layer (layer.cc).
#ifndef ALMANAC_TLS_SCHANNEL_LAYER_H
#define ALMANAC_TLS_SCHANNEL_LAYER_H

#include <cstddef>

#include "ber/stream_layer.h"
#include "tls/schannel/sspi.h"

namespace almanac::tls_schannel {

// Room for several whole records (16 KiB of data each, plus their
// framing), so that one read from the socket takes many records at once
// and read batching keeps its gain.
inline constexpr size_t kCipherBuffer = 64 * 1024 + 4096;

// The state of one TLS layer (StreamLayer::state), allocated through the
// hooks with its buffers.
struct TlsLayerState {
  CredHandle cred;
  CtxtHandle ctx;
  bool have_cred;
  bool have_ctx;
  bool established;  // the handshake completed
  bool starved;      // the ciphertext held is only part of a record
  bool peer_closed;  // the server sent its close notice
  SecPkgContext_StreamSizes sizes;
  // Ciphertext received and not yet decrypted: in[in_start, in_start +
  // in_len). Records are decrypted in place; the plain bytes of the last
  // one not yet handed out are plain[0, plain_len), inside in.
  unsigned char* in;
  size_t in_start;
  size_t in_len;
  unsigned char* plain;
  size_t plain_len;
  // One encrypted record not yet wholly sent: out[out_start, out_start +
  // out_len), standing for out_plain bytes of the caller's.
  unsigned char* out;
  size_t out_cap;
  size_t out_start;
  size_t out_len;
  size_t out_plain;
  // The certificate this side presented (owned), or null.
  PCCERT_CONTEXT own_cert;
};

// A new state with its input buffer, or null when memory runs out.
TlsLayerState* new_layer_state() noexcept;
// Frees what the state holds and the state itself (no close notice).
void free_layer_state(TlsLayerState* st) noexcept;

// Sends the bytes of out still pending through the layer below. True when
// all are gone; false with the socket error number set otherwise.
bool flush_pending(ber::StreamLayer* layer) noexcept;

const ber::StreamLayerOps* tls_layer_ops() noexcept;

}  // namespace almanac::tls_schannel

#endif  // ALMANAC_TLS_SCHANNEL_LAYER_H
