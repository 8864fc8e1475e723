// The SASL security layer, one layer of the Sockbuf's stack (above TLS
// when there is TLS). Cyrus reassembles incoming frames itself and
// keeps the clear bytes of the last decode until the next call on the same
// connection, so the layer hands them out from Cyrus's buffer without a
// copy and decodes again only once they are used up. A write is encoded
// whole: Cyrus cuts its input into frames no larger than the peer
// announced (SASL_MAXOUTBUF) by itself, so the layer need not. The frames
// are sent whole before the call returns, since the framing above treats
// the clear bytes as written once the call reports them.
#include "sasl/security_layer.h"

#ifdef ALMANAC_HAVE_SASL

#include <cstring>

#include "ber/sockbuf.h"
#include "ber/stream_layer.h"
#include "core/memory.h"
#include "platform/socket.h"
#include "platform/socket_io.h"

namespace almanac {
namespace {

// Bytes taken from below per read: a whole frame of the usual negotiated
// size fits.
constexpr ber_len_t kRawReadSize = 65536;

struct SaslLayer {
  sasl_conn_t* conn;
  unsigned char* raw;      // kRawReadSize bytes for what arrives
  const char* clear;       // decoded bytes not yet handed out (Cyrus's buffer)
  unsigned clear_left;
};

SaslLayer* state_of(const ber::StreamLayer* l) { return static_cast<SaslLayer*>(l->state); }

// A failure of the mechanism itself: the connection cannot go on.
long layer_failure() {
  platform::set_socket_error(platform::error_invalid_argument());
  return -1;
}

long layer_read(ber::StreamLayer* layer, unsigned char* dst, ber_len_t n) {
  SaslLayer* l = state_of(layer);
  while (l->clear_left == 0) {
    long got = ber::read_below(layer, l->raw, kRawReadSize);
    if (got <= 0) return got;
    const char* out = nullptr;
    unsigned out_len = 0;
    if (sasl_decode(l->conn, reinterpret_cast<const char*>(l->raw), static_cast<unsigned>(got), &out,
                    &out_len) != SASL_OK) {
      return layer_failure();
    }
    l->clear = out;
    l->clear_left = out != nullptr ? out_len : 0;
  }
  ber_len_t take = n < l->clear_left ? n : l->clear_left;
  std::memcpy(dst, l->clear, take);
  l->clear += take;
  l->clear_left -= static_cast<unsigned>(take);
  return static_cast<long>(take);
}

// Sends a whole frame, waiting for room while the socket is full: the
// clear bytes count as written once this returns.
bool send_all(ber::StreamLayer* layer, const char* bytes, unsigned len) {
  const int would_block = platform::error_number(platform::NetError::kWouldBlock);
  Sockbuf* sb = layer->sockbuf;
  while (len > 0) {
    long n = ber::write_below(layer, reinterpret_cast<const unsigned char*>(bytes), len);
    if (n > 0) {
      if (static_cast<unsigned long>(n) > len) n = static_cast<long>(len);
      bytes += n;
      len -= static_cast<unsigned>(n);
      continue;
    }
    int err = platform::socket_error();
    if (n < 0 && (err == would_block || err == 11 /* EAGAIN on most systems */)) {
      if (sb->io_functions.write == nullptr && platform::wait_writable(sb->descriptor, -1) < 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

long layer_write(ber::StreamLayer* layer, const unsigned char* src, ber_len_t n) {
  SaslLayer* l = state_of(layer);
  const char* out = nullptr;
  unsigned out_len = 0;
  if (sasl_encode(l->conn, reinterpret_cast<const char*>(src), static_cast<unsigned>(n), &out,
                  &out_len) != SASL_OK) {
    return layer_failure();
  }
  if (!send_all(layer, out, out_len)) return -1;
  return static_cast<long>(n);
}

bool layer_pending(const ber::StreamLayer* layer) { return state_of(layer)->clear_left > 0; }

void layer_close(ber::StreamLayer* layer, bool) {
  SaslLayer* l = state_of(layer);
  sasl_dispose(&l->conn);
  mem_free(l->raw);
  mem_free(l);
  layer->state = nullptr;
}

const ber::StreamLayerOps kSaslLayerOps = {layer_read, layer_write, layer_pending, layer_close};

}  // namespace

bool install_sasl_layer(Sockbuf* sb, sasl_conn_t* conn) noexcept {
  if (ber::StreamLayer* old = ber::find_layer(sb, ber::kLayerSasl)) {
    // A later bind's layer takes the place of the earlier one: the server
    // sent its bind response through the old layer and expects the new one
    // from the next byte on. Clear bytes still waiting came through the old
    // layer and stay; they live in the old Cyrus connection's buffer, so
    // they move to ours first.
    SaslLayer* l = state_of(old);
    if (l->clear_left > kRawReadSize) return false;
    if (l->clear_left > 0) std::memmove(l->raw, l->clear, l->clear_left);
    l->clear = reinterpret_cast<const char*>(l->raw);
    sasl_dispose(&l->conn);
    l->conn = conn;
    return true;
  }
  auto* layer = static_cast<ber::StreamLayer*>(mem_calloc(1, sizeof(ber::StreamLayer)));
  auto* l = static_cast<SaslLayer*>(mem_calloc(1, sizeof(SaslLayer)));
  unsigned char* raw = static_cast<unsigned char*>(mem_alloc(kRawReadSize));
  if (layer == nullptr || l == nullptr || raw == nullptr) {
    mem_free(layer);
    mem_free(l);
    mem_free(raw);
    return false;
  }
  l->raw = raw;
  l->conn = conn;
  layer->ops = &kSaslLayerOps;
  layer->state = l;
  layer->kind = ber::kLayerSasl;
  ber::push_layer(sb, layer);
  return true;
}

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL
