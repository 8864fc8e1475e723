// The TLS stream layer on SChannel: records decrypted with DecryptMessage
// from the ciphertext read through the layer below, and written with
// EncryptMessage, without ever waiting, so the engine's polls and
// time-outs keep their meaning.
#include "tls/schannel/layer.h"

#include <cstring>

#include "ber/memory.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "tls/schannel/client_certificate.h"

namespace almanac::tls_schannel {
namespace {

// The layer's failures are the connection's: a read or write that is not
// merely early reports an error the engine takes for a lost connection.
long failed(bool writing) {
  platform::set_socket_error(platform::error_number(writing ? platform::NetError::kBrokenPipe
                                                            : platform::NetError::kNetworkDown));
  return -1;
}

enum class Decrypted { kRecord, kIncomplete, kClosed, kFailed };

// A message the server sends after the handshake (a TLS 1.3 session
// ticket or key update): SChannel takes it through
// InitializeSecurityContext; what it answers goes out with the next write.
bool take_post_handshake(TlsLayerState* st) {
  SecBuffer in[2] = {{static_cast<unsigned long>(st->in_len), SECBUFFER_TOKEN, st->in + st->in_start},
                     {0, SECBUFFER_EMPTY, nullptr}};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in};
  SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
  unsigned long attributes = 0;
  SECURITY_STATUS s = InitializeSecurityContextW(
      &st->cred, &st->ctx, nullptr,
      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_CONFIDENTIALITY |
          ISC_REQ_MANUAL_CRED_VALIDATION,
      0, 0, st->in_len > 0 ? &in_desc : nullptr, 0, nullptr, &out_desc, &attributes, nullptr);
  bool ok = s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED;
  if (ok && out[0].pvBuffer != nullptr && out[0].cbBuffer > 0 && st->out_len == 0 &&
      out[0].cbBuffer <= st->out_cap) {
    std::memcpy(st->out, out[0].pvBuffer, out[0].cbBuffer);
    st->out_start = 0;
    st->out_len = out[0].cbBuffer;
    st->out_plain = 0;
  }
  if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
  if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
    st->in_start += st->in_len - in[1].cbBuffer;
    st->in_len = in[1].cbBuffer;
  } else {
    st->in_start += st->in_len;
    st->in_len = 0;
  }
  return ok;
}

// Decrypts the first record of the ciphertext held.
Decrypted decrypt_one(TlsLayerState* st) {
  SecBuffer b[4] = {{static_cast<unsigned long>(st->in_len), SECBUFFER_DATA, st->in + st->in_start},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
  SECURITY_STATUS s = DecryptMessage(&st->ctx, &desc, 0, nullptr);
  if (s == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::kIncomplete;
  if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED) {
    return Decrypted::kFailed;
  }
  const size_t end = st->in_start + st->in_len;
  size_t extra = 0;
  for (SecBuffer& x : b) {
    if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0) {
      st->plain = static_cast<unsigned char*>(x.pvBuffer);
      st->plain_len = x.cbBuffer;
    } else if (x.BufferType == SECBUFFER_EXTRA) {
      extra = x.cbBuffer;
    }
  }
  // What follows the record (counted from the end: not every SChannel sets
  // the extra buffer's pointer) waits for the next call.
  st->in_start = end - extra;
  st->in_len = extra;
  if (s == SEC_I_CONTEXT_EXPIRED) return Decrypted::kClosed;
  if (s == SEC_I_RENEGOTIATE && !take_post_handshake(st)) return Decrypted::kFailed;
  return Decrypted::kRecord;
}

long layer_read(ber::StreamLayer* layer, unsigned char* dst, ber_len_t n) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  ber_len_t total = 0;
  // One call returns as many records as are already here, so that a large
  // read-ahead buffer is filled at once; it stops before asking the
  // transport again once it has something.
  for (;;) {
    if (st->plain_len > 0) {
      size_t take = st->plain_len < n - total ? st->plain_len : static_cast<size_t>(n - total);
      std::memcpy(dst + total, st->plain, take);
      st->plain += take;
      st->plain_len -= take;
      total += take;
      if (total == n) return static_cast<long>(total);
      continue;
    }
    if (st->peer_closed) return static_cast<long>(total);
    if (st->in_len > 0 && !st->starved) {
      switch (decrypt_one(st)) {
        case Decrypted::kRecord:
          continue;
        case Decrypted::kClosed:
          st->peer_closed = true;
          continue;
        case Decrypted::kIncomplete:
          st->starved = true;
          break;
        case Decrypted::kFailed:
          if (total > 0) return static_cast<long>(total);
          return failed(false);
      }
    }
    if (total > 0) return static_cast<long>(total);
    // Only the transport can give more: the ciphertext held moves to the
    // front to leave room after it.
    if (st->in_start > 0) {
      if (st->in_len > 0) std::memmove(st->in, st->in + st->in_start, st->in_len);
      st->in_start = 0;
    }
    if (st->in_len >= kCipherBuffer) return failed(false);
    long got = ber::read_below(layer, st->in + st->in_len, kCipherBuffer - st->in_len);
    if (got > 0) {
      st->in_len += static_cast<size_t>(got);
      st->starved = false;
      continue;
    }
    // The end of the stream, even in the middle of a record (a cut message
    // is caught by the framing), or the error of the layer below.
    return got;
  }
}

long layer_write(ber::StreamLayer* layer, const unsigned char* src, ber_len_t n) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  if (st->out_len > 0) {
    // The record of an earlier call that had to wait: this call repeats
    // those bytes.
    if (!flush_pending(layer)) return -1;
    size_t done = st->out_plain;
    st->out_plain = 0;
    if (done > 0) return static_cast<long>(done);
  }
  const SecPkgContext_StreamSizes& z = st->sizes;
  size_t take = n < z.cbMaximumMessage ? static_cast<size_t>(n) : z.cbMaximumMessage;
  if (z.cbHeader + take + z.cbTrailer > st->out_cap) return failed(true);
  std::memcpy(st->out + z.cbHeader, src, take);
  SecBuffer b[4] = {{z.cbHeader, SECBUFFER_STREAM_HEADER, st->out},
                    {static_cast<unsigned long>(take), SECBUFFER_DATA, st->out + z.cbHeader},
                    {z.cbTrailer, SECBUFFER_STREAM_TRAILER, st->out + z.cbHeader + take},
                    {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
  if (EncryptMessage(&st->ctx, 0, &desc, 0) != SEC_E_OK) return failed(true);
  st->out_start = 0;
  st->out_len = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
  st->out_plain = take;
  if (!flush_pending(layer)) {
    if (platform::socket_error() == platform::error_number(platform::NetError::kWouldBlock)) {
      return -1;
    }
    st->out_len = 0;
    st->out_plain = 0;
    return -1;
  }
  st->out_plain = 0;
  return static_cast<long>(take);
}

bool layer_pending(const ber::StreamLayer* layer) {
  const auto* st = static_cast<const TlsLayerState*>(layer->state);
  return st->plain_len > 0 || st->peer_closed || (st->in_len > 0 && !st->starved);
}

void layer_close(ber::StreamLayer* layer, bool clean) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  if (st == nullptr) return;
  if (clean && st->established && st->out_len == 0) {
    // The close notice goes out if the socket takes it now; the answer is
    // not awaited.
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc token_desc = {SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&st->ctx, &token_desc) == SEC_E_OK) {
      SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out};
      unsigned long attributes = 0;
      SECURITY_STATUS s = InitializeSecurityContextW(
          &st->cred, &st->ctx, nullptr, ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM, 0, 0, nullptr, 0,
          nullptr, &out_desc, &attributes, nullptr);
      if ((s == SEC_E_OK || s == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer != nullptr &&
          out.cbBuffer > 0) {
        (void)ber::write_below(layer, static_cast<const unsigned char*>(out.pvBuffer), out.cbBuffer);
      }
      if (out.pvBuffer != nullptr) FreeContextBuffer(out.pvBuffer);
    }
  }
  free_layer_state(st);
  layer->state = nullptr;
}

const ber::StreamLayerOps kOps = {layer_read, layer_write, layer_pending, layer_close};

}  // namespace

TlsLayerState* new_layer_state() noexcept {
  auto* st = static_cast<TlsLayerState*>(ber::mem_malloc(sizeof(TlsLayerState)));
  if (st == nullptr) return nullptr;
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  st->in = static_cast<unsigned char*>(ber::mem_malloc(kCipherBuffer));
  if (st->in == nullptr) {
    ber::mem_free(st);
    return nullptr;
  }
  return st;
}

void free_layer_state(TlsLayerState* st) noexcept {
  if (st == nullptr) return;
  if (st->have_ctx) DeleteSecurityContext(&st->ctx);
  if (st->have_cred) FreeCredentialsHandle(&st->cred);
  release_client_certificate(st->own_cert);
  ber::mem_free(st->in);
  ber::mem_free(st->out);
  ber::mem_free(st);
}

bool flush_pending(ber::StreamLayer* layer) noexcept {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  while (st->out_len > 0) {
    long sent = ber::write_below(layer, st->out + st->out_start, st->out_len);
    if (sent <= 0) {
      if (sent == 0) failed(true);
      return false;
    }
    size_t k = static_cast<size_t>(sent) > st->out_len ? st->out_len : static_cast<size_t>(sent);
    st->out_start += k;
    st->out_len -= k;
  }
  st->out_start = 0;
  return true;
}

const ber::StreamLayerOps* tls_layer_ops() noexcept { return &kOps; }

}  // namespace almanac::tls_schannel
