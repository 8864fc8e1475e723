// The TLS stream layer on OpenSSL: a session whose records travel through
// whatever lies below it in the Sockbuf's stack (a BIO of our own), read
// and written without ever waiting, so the engine's polls and time-outs
// keep their meaning.
#include "tls/openssl/layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <climits>

#include "ber/memory.h"
#include "platform/once.h"
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "tls/openssl/shared_context.h"

namespace almanac::tls_openssl {
namespace {

bool would_block(int err) {
  return err == platform::error_number(platform::NetError::kWouldBlock) || err == 11 /* EAGAIN */;
}

int bio_write(BIO* bio, const char* data, int length) {
  auto* layer = static_cast<ber::StreamLayer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  long n = ber::write_below(layer, reinterpret_cast<const unsigned char*>(data),
                            static_cast<ber_len_t>(length));
  if (n > 0) return static_cast<int>(n > length ? length : n);
  if (n < 0 && would_block(platform::socket_error())) BIO_set_retry_write(bio);
  return -1;
}

int bio_read(BIO* bio, char* data, int length) {
  auto* layer = static_cast<ber::StreamLayer*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  long n = ber::read_below(layer, reinterpret_cast<unsigned char*>(data),
                           static_cast<ber_len_t>(length));
  if (n > 0) return static_cast<int>(n > length ? length : n);
  if (n == 0) return 0;
  if (would_block(platform::socket_error())) BIO_set_retry_read(bio);
  return -1;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  // Writes go out at once; there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) { return 1; }

BIO_METHOD* make_method() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "almanac stream layer");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, bio_write);
  BIO_meth_set_read(m, bio_read);
  BIO_meth_set_ctrl(m, bio_ctrl);
  BIO_meth_set_create(m, bio_create);
  BIO_meth_set_destroy(m, bio_destroy);
  return m;
}

// The layer's failures are the connection's: a read or write that is not
// merely early reports an error the engine takes for a lost connection.
long failed(bool writing) {
  ERR_clear_error();
  platform::set_socket_error(platform::error_number(writing ? platform::NetError::kBrokenPipe
                                                            : platform::NetError::kNetworkDown));
  return -1;
}

long layer_read(ber::StreamLayer* layer, unsigned char* dst, ber_len_t n) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  ber_len_t total = 0;
  // One call returns as many records as are already here, so that a large
  // read-ahead buffer is filled at once; it stops before asking the
  // transport again once it has something.
  while (total < n) {
    if (total > 0 && SSL_has_pending(st->ssl) == 0) break;
    ber_len_t want = n - total;
    int ask = want > static_cast<ber_len_t>(INT_MAX) ? INT_MAX : static_cast<int>(want);
    int r = SSL_read(st->ssl, dst + total, ask);
    if (r > 0) {
      total += static_cast<ber_len_t>(r);
      st->starved = false;
      continue;
    }
    int err = SSL_get_error(st->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // What OpenSSL holds now is at most part of a record: only the
      // transport can complete it.
      st->starved = true;
      if (total > 0) break;
      platform::set_socket_error(platform::error_number(platform::NetError::kWouldBlock));
      return -1;
    }
    if (total > 0) break;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    return failed(false);
  }
  return static_cast<long>(total);
}

long layer_write(ber::StreamLayer* layer, const unsigned char* src, ber_len_t n) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  int ask = n > static_cast<ber_len_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  int r = SSL_write(st->ssl, src, ask);
  if (r > 0) return r;
  int err = SSL_get_error(st->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    platform::set_socket_error(platform::error_number(platform::NetError::kWouldBlock));
    return -1;
  }
  return failed(true);
}

bool layer_pending(const ber::StreamLayer* layer) {
  const auto* st = static_cast<const TlsLayerState*>(layer->state);
  if (SSL_pending(st->ssl) > 0) return true;
  // Whole records read ahead from the socket wait here too, unless the
  // last read found only part of one.
  return !st->starved && SSL_has_pending(st->ssl) != 0;
}

void layer_close(ber::StreamLayer* layer, bool clean) {
  auto* st = static_cast<TlsLayerState*>(layer->state);
  if (st == nullptr) return;
  if (clean && st->established) {
    // Sends the close notice if the socket takes it now; the answer is not
    // awaited.
    (void)SSL_shutdown(st->ssl);
  }
  SSL_free(st->ssl);
  ERR_clear_error();
  release_shared_context(st->shared);
  ber::mem_free(st->session_key);
  ber::mem_free(st);
  layer->state = nullptr;
}

const ber::StreamLayerOps kOps = {layer_read, layer_write, layer_pending, layer_close};

}  // namespace

namespace {
// Made on first use and kept for the process, until the library unloads.
std::atomic<BIO_METHOD*> g_method{nullptr};
}  // namespace

BIO_METHOD* stream_bio_method() noexcept {
  BIO_METHOD* m = g_method.load(std::memory_order_acquire);
  if (m != nullptr) return m;
  platform::init_mutex_lock();
  m = g_method.load(std::memory_order_relaxed);
  if (m == nullptr) {
    m = make_method();
    g_method.store(m, std::memory_order_release);
  }
  platform::init_mutex_unlock();
  return m;
}

void release_stream_bio_method() noexcept {
  platform::init_mutex_lock();
  BIO_METHOD* m = g_method.exchange(nullptr, std::memory_order_acq_rel);
  platform::init_mutex_unlock();
  if (m != nullptr) BIO_meth_free(m);
}

const ber::StreamLayerOps* tls_layer_ops() noexcept { return &kOps; }

}  // namespace almanac::tls_openssl
