// The SASL security layer. Cyrus reassembles incoming frames itself and
// keeps the clear bytes of the last decode until the next call on the same
// connection, so the layer hands them out from Cyrus's buffer without a
// copy and decodes again only once they are used up. Writes are encoded a
// frame at a time and each frame is sent whole before the call returns,
// since the framing above treats the clear bytes as written once the call
// reports them.
#include "sasl/security_layer.h"

#ifdef ALMANAC_HAVE_SASL

#include <cstring>

#include "ber/sockbuf.h"
#include "core/memory.h"
#include "platform/socket.h"
#include "platform/socket_io.h"

namespace almanac {
namespace {

// Bytes taken from the connection per read: a whole frame of the usual
// negotiated size fits.
constexpr ber_len_t kRawReadSize = 65536;

struct SaslLayer {
  ber::SockbufLayer base;  // first, so that a SockbufLayer* is a SaslLayer*
  sasl_conn_t* conn;
  unsigned max_clear_out;  // largest clear chunk one frame may carry
  unsigned char* raw;      // kRawReadSize bytes for what arrives
  const char* clear;       // decoded bytes not yet handed out (Cyrus's buffer)
  unsigned clear_left;
};

SaslLayer* as_layer(ber::SockbufLayer* l) { return reinterpret_cast<SaslLayer*>(l); }

// A failure of the mechanism itself: the connection cannot go on.
long layer_failure() {
  platform::set_socket_error(platform::error_invalid_argument());
  return -1;
}

long layer_read(ber::SockbufLayer* base, Sockbuf* sb, unsigned char* dst, ber_len_t n) {
  SaslLayer* l = as_layer(base);
  while (l->clear_left == 0) {
    long got = ber::sockbuf_raw_read(sb, l->raw, kRawReadSize);
    if (got <= 0) return got;
    const char* out = nullptr;
    unsigned out_len = 0;
    if (sasl_decode(l->conn, reinterpret_cast<const char*>(l->raw), static_cast<unsigned>(got),
                    &out, &out_len) != SASL_OK) {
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

// Sends a whole frame, waiting for room while the socket is full.
bool send_all(Sockbuf* sb, const char* bytes, unsigned len) {
  const int would_block = platform::error_number(platform::NetError::kWouldBlock);
  while (len > 0) {
    long n = ber::sockbuf_raw_write(sb, reinterpret_cast<const unsigned char*>(bytes), len);
    if (n > 0) {
      if (static_cast<unsigned long>(n) > len) n = static_cast<long>(len);
      bytes += n;
      len -= static_cast<unsigned>(n);
      continue;
    }
    int err = platform::socket_error();
    if (n < 0 && (err == would_block || err == 11 /* EAGAIN on most systems */)) {
      if (sb->io_functions.write == nullptr && platform::wait_writable(sb->descriptor, -1) < 0)
        return false;
      continue;
    }
    return false;
  }
  return true;
}

long layer_write(ber::SockbufLayer* base, Sockbuf* sb, const unsigned char* src, ber_len_t n) {
  SaslLayer* l = as_layer(base);
  unsigned chunk = n < l->max_clear_out ? static_cast<unsigned>(n) : l->max_clear_out;
  const char* out = nullptr;
  unsigned out_len = 0;
  if (sasl_encode(l->conn, reinterpret_cast<const char*>(src), chunk, &out, &out_len) != SASL_OK) {
    return layer_failure();
  }
  if (!send_all(sb, out, out_len)) return -1;
  return static_cast<long>(chunk);
}

bool layer_has_buffered(const ber::SockbufLayer* base) {
  return reinterpret_cast<const SaslLayer*>(base)->clear_left > 0;
}

void layer_dispose(ber::SockbufLayer* base) {
  SaslLayer* l = as_layer(base);
  sasl_dispose(&l->conn);
  mem_free(l->raw);
  mem_free(l);
}

}  // namespace

bool install_sasl_layer(Sockbuf* sb, sasl_conn_t* conn) noexcept {
  auto* l = static_cast<SaslLayer*>(mem_calloc(1, sizeof(SaslLayer)));
  if (l == nullptr) return false;
  l->raw = static_cast<unsigned char*>(mem_alloc(kRawReadSize));
  if (l->raw == nullptr) {
    mem_free(l);
    return false;
  }
  l->base.read = layer_read;
  l->base.write = layer_write;
  l->base.has_buffered = layer_has_buffered;
  l->base.dispose = layer_dispose;
  l->conn = conn;
  const void* value = nullptr;
  unsigned max_out = 0;
  if (sasl_getprop(conn, SASL_MAXOUTBUF, &value) == SASL_OK && value != nullptr) {
    max_out = *static_cast<const unsigned*>(value);
  }
  // A mechanism that names no limit still frames its output; 4 KiB frames
  // are accepted by every peer.
  l->max_clear_out = max_out > 0 ? max_out : 4096;
  ber::sockbuf_install_layer(sb, &l->base);
  return true;
}

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL
