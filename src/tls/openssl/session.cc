// TLS sessions on OpenSSL: the context built from a handle's settings, the
// client handshake bounded by the connect time-out with the server's
// certificate checked (chain and host name) unless the settings say
// otherwise, and the facts a session reports.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "ber/memory.h"
#include "ber/sockbuf.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/request.h"
#include "platform/socket.h"
#include "tls/openssl/layer.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

using tls_openssl::TlsLayerState;

// Larger than one record, so that a read from the socket takes many
// records at once (read batching relies on it).
constexpr size_t kRecordReadBuffer = 64 * 1024;

int accept_any(int, X509_STORE_CTX*) { return 1; }

// The reason of the last OpenSSL failure on this thread, or fallback.
void last_reason(char* out, size_t size, const char* prefix, const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::snprintf(out, size, "%s%s", prefix, reason != nullptr ? reason : fallback);
  ERR_clear_error();
}

// Builds a context from the settings; null with the reason in why.
SSL_CTX* build_context(const TlsSettings& s, char* why, size_t why_size) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    last_reason(why, why_size, "TLS set-up failed: ", "no context");
    return nullptr;
  }
  bool ok = SSL_CTX_set_min_proto_version(ctx, s.min_protocol) == 1;
  if (!ok) last_reason(why, why_size, "TLS minimum protocol refused: ", "unsupported version");
  if (ok) {
    if (s.ca_file != nullptr || s.ca_dir != nullptr) {
      ok = SSL_CTX_load_verify_locations(ctx, s.ca_file, s.ca_dir) == 1;
      if (!ok) last_reason(why, why_size, "cannot load the CA certificates: ", "unreadable");
    } else {
      ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
      if (!ok) last_reason(why, why_size, "cannot load the system trust store: ", "unreadable");
    }
  }
  if (ok && s.cert_file != nullptr) {
    ok = SSL_CTX_use_certificate_chain_file(ctx, s.cert_file) == 1;
    if (!ok) last_reason(why, why_size, "cannot load the client certificate: ", "unreadable");
  }
  if (ok && (s.key_file != nullptr || s.cert_file != nullptr)) {
    const char* key = s.key_file != nullptr ? s.key_file : s.cert_file;
    ok = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) last_reason(why, why_size, "cannot load the client key: ", "unreadable");
  }
  if (ok && s.ciphers != nullptr) {
    ok = SSL_CTX_set_cipher_list(ctx, s.ciphers) == 1;
    if (!ok) last_reason(why, why_size, "cipher list refused: ", "no usable cipher");
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  switch (s.require_cert) {
    case LDAP_X_TLS_REQUIRE_NEVER:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case LDAP_X_TLS_REQUIRE_ALLOW:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
      break;
    default:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
  }
  // A write that must wait is repeated from wherever the caller's buffer
  // now is; a server that closes without a close notice ends the stream
  // like one that sends it (a cut message is caught by the framing).
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kRecordReadBuffer);
  return ctx;
}

// A counted reference to the handle's context, built on first use and kept
// until a setting changes. REQUIRES: nothing; takes LOCK_OPTIONS.
SSL_CTX* acquire_context(LDAP* ld, int* require_cert, char* why, size_t why_size) {
  HandleLock options(ld, LOCK_OPTIONS);
  TlsSettings defaults{};
  defaults.require_cert = LDAP_X_TLS_REQUIRE_DEMAND;
  defaults.min_protocol = LDAP_X_TLS_PROTOCOL_TLS1_2;
  TlsSettings* s = ld->tls;
  if (s == nullptr) {
    // Kept with the handle, so that later connections reuse the context.
    s = static_cast<TlsSettings*>(mem_alloc(sizeof(TlsSettings)));
    if (s != nullptr) {
      *s = defaults;
      ld->tls = s;
    } else {
      s = &defaults;
    }
  }
  *require_cert = s->require_cert;
  SSL_CTX* ctx = static_cast<SSL_CTX*>(s->context);
  if (ctx == nullptr) {
    ctx = build_context(*s, why, why_size);
    if (ctx == nullptr) return nullptr;
    if (s == &defaults) return ctx;
    s->context = ctx;
  }
  SSL_CTX_up_ref(ctx);
  return ctx;
}

bool is_ip_address(const char* host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// Waits for the socket as the handshake asks. 1 ready, 0 time-out, -1 error.
int wait_for(int64_t descriptor, bool write, int64_t deadline) {
  int wait = -1;
  if (deadline >= 0) {
    int64_t left = deadline - platform::monotonic_milliseconds();
    if (left <= 0) return 0;
    wait = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
  }
  platform::PollItem item{descriptor, write ? platform::kPollWrite : platform::kPollRead, 0};
  for (;;) {
    int n = platform::poll_sockets(&item, 1, wait);
    if (n < 0 && platform::last_error() == platform::error_number(platform::NetError::kInterrupted))
      continue;
    return n;
  }
}

// Drives the handshake to its end. 0, or -1 with the reason in why.
int handshake(SSL* ssl, int64_t descriptor, int timeout_ms, char* why, size_t why_size) {
  const int64_t deadline = timeout_ms >= 0 ? platform::monotonic_milliseconds() + timeout_ms : -1;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) return 0;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int ready = wait_for(descriptor, err == SSL_ERROR_WANT_WRITE, deadline);
      if (ready > 0) continue;
      std::snprintf(why, why_size, "%s",
                    ready == 0 ? "TLS handshake timed out"
                               : "TLS handshake failed: cannot wait for the server");
      return -1;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      std::snprintf(why, why_size, "certificate verify failed: %s",
                    X509_verify_cert_error_string(verify));
      ERR_clear_error();
      return -1;
    }
    if (err == SSL_ERROR_SSL) {
      last_reason(why, why_size, "TLS handshake failed: ", "protocol error");
    } else {
      std::snprintf(why, why_size, "TLS handshake failed: %s",
                    "the connection was closed by the server");
      ERR_clear_error();
    }
    return -1;
  }
}

}  // namespace

int start_tls_session(LDAP* ld, ServerConnection* c, const char* host) noexcept {
  char why[256] = "TLS set-up failed: out of memory";
  int require_cert = LDAP_X_TLS_REQUIRE_DEMAND;
  SSL_CTX* ctx = acquire_context(ld, &require_cert, why, sizeof why);
  if (ctx == nullptr) return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session holds its own reference
  BIO_METHOD* method = tls_openssl::stream_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  auto* layer = static_cast<ber::StreamLayer*>(ber::mem_malloc(sizeof(ber::StreamLayer)));
  auto* st = static_cast<TlsLayerState*>(ber::mem_malloc(sizeof(TlsLayerState)));
  if (ssl == nullptr || bio == nullptr || layer == nullptr || st == nullptr) {
    // Our own records come from the allocation hooks; OpenSSL's failures
    // are its own.
    const bool ours = ssl != nullptr && bio != nullptr;
    BIO_free(bio);
    SSL_free(ssl);
    ber::mem_free(layer);
    ber::mem_free(st);
    ERR_clear_error();
    if (ours) return record_error(ld, LDAP_NO_MEMORY), -1;
    return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
  }
  Sockbuf* sb = c->sockbuf;
  *layer = ber::StreamLayer{tls_openssl::tls_layer_ops(), st, sb, sb->layers, ber::kLayerTls};
  *st = TlsLayerState{ssl, false, false};
  BIO_set_data(bio, layer);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  const char* name = host != nullptr ? host : "";
  const bool ip = is_ip_address(name);
  if (!ip && name[0] != '\0') (void)SSL_set_tlsext_host_name(ssl, name);
  if (require_cert != LDAP_X_TLS_REQUIRE_NEVER && name[0] != '\0') {
    int set =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) : SSL_set1_host(ssl, name);
    if (set != 1) {
      std::snprintf(why, sizeof why, "TLS set-up failed: cannot check the host name %s", name);
      layer->ops->close(layer, false);
      ber::mem_free(layer);
      return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
    }
  }
  int timeout;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    timeout = ld->connect_timeout;
  }
  // A handshake is a few small writes in turn; none may wait for an
  // acknowledgement. A socket that refuses is only slower.
  (void)platform::set_no_delay(c->descriptor);
  const int64_t started = tracing(ld) ? trace_clock_ns() : 0;
  if (handshake(ssl, c->descriptor, timeout, why, sizeof why) != 0) {
    if (tracing(ld)) trace_event(ld, "TLS handshake with %s failed: %s", name, why);
    layer->ops->close(layer, false);
    ber::mem_free(layer);
    return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
  }
  if (tracing(ld)) {
    const int64_t us = (trace_clock_ns() - started) / 1000;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    trace_event(ld,
                "TLS established with %s: %s, cipher %s, %s session, certificate check %s, in "
                "%lld.%03lld ms",
                name, SSL_get_version(ssl), cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "?",
                SSL_session_reused(ssl) ? "resumed" : "new",
                require_cert == LDAP_X_TLS_REQUIRE_NEVER ? "off" : "done",
                static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
  }
  st->established = true;
  ber::push_layer(sb, layer);
  return 0;
}

bool tls_built_in() noexcept { return true; }

void release_tls_context(TlsSettings* s) noexcept {
  if (s == nullptr || s->context == nullptr) return;
  SSL_CTX_free(static_cast<SSL_CTX*>(s->context));
  s->context = nullptr;
}

namespace {

// A certificate's subject as RFC 4514 text (a new string), or null.
char* subject_text(X509* cert) {
  if (cert == nullptr) return nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return nullptr;
  char* text = nullptr;
  if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (n >= 0) text = duplicate_bytes(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  return text;
}

SSL* session_of(const Sockbuf* sb) {
  ber::StreamLayer* layer = ber::find_layer(sb, ber::kLayerTls);
  return layer != nullptr ? static_cast<TlsLayerState*>(layer->state)->ssl : nullptr;
}

}  // namespace

char* tls_session_fact(Sockbuf* sb, int what) noexcept {
  SSL* ssl = session_of(sb);
  if (ssl == nullptr) return nullptr;
  switch (what) {
    case LDAP_OPT_X_TLS_PROTOCOL_NAME:
      return duplicate_string(SSL_get_version(ssl));
    case LDAP_OPT_X_TLS_CIPHER_NAME:
      return duplicate_string(SSL_get_cipher_name(ssl));
    case LDAP_OPT_X_TLS_PEER_SUBJECT:
      return subject_text(SSL_get0_peer_certificate(ssl));
    default:
      return nullptr;
  }
}

bool tls_session_for_sasl(const Sockbuf* sb, unsigned* ssf, char** own_subject,
                          bool* no_memory) noexcept {
  *ssf = 0;
  *own_subject = nullptr;
  *no_memory = false;
  SSL* ssl = session_of(sb);
  if (ssl == nullptr) return false;
  int bits = SSL_get_cipher_bits(ssl, nullptr);
  *ssf = bits > 0 ? static_cast<unsigned>(bits) : 0;
  X509* mine = SSL_get_certificate(ssl);
  if (mine != nullptr) {
    *own_subject = subject_text(mine);
    *no_memory = *own_subject == nullptr;
  }
  return true;
}

}  // namespace almanac
