// The TLS stream layer's record and functions (OpenSSL), shared by the
// handshake (session.cc) and the layer itself (layer.cc).
#ifndef ALMANAC_TLS_OPENSSL_LAYER_H
#define ALMANAC_TLS_OPENSSL_LAYER_H

#include <openssl/ssl.h>

#include "ber/stream_layer.h"

namespace almanac::tls_openssl {

struct SharedContext;

// The state of one TLS layer (StreamLayer::state), allocated through the
// hooks.
struct TlsLayerState {
  SSL* ssl;
  bool established;  // the handshake completed
  bool starved;      // the last read found only part of a record
  // The shared context the session was made from (a counted reference,
  // dropped when the layer closes), and the name under which the
  // sessions the server hands out are kept ("host:port", owned; null: not
  // kept).
  SharedContext* shared;
  char* session_key;
};

// The BIO method through which a session reads and writes the layer below
// (BIO data: the StreamLayer). Null if OpenSSL could not make it.
BIO_METHOD* stream_bio_method() noexcept;
// Frees that method (the library is being unloaded); the next call of
// stream_bio_method makes a new one. REQUIRES: no session in use.
void release_stream_bio_method() noexcept;

const ber::StreamLayerOps* tls_layer_ops() noexcept;

}  // namespace almanac::tls_openssl

#endif  // ALMANAC_TLS_OPENSSL_LAYER_H
