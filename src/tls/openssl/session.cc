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
#include "platform/socket.h"
#include "platform/socket_io.h"
#include "tls/openssl/layer.h"
#include "tls/openssl/shared_context.h"
#include "tls/handshake_wait.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

using tls_openssl::SharedContext;
using tls_openssl::TlsLayerState;

// The reason of the last OpenSSL failure on this thread, or fallback.
void last_reason(char* out, size_t size, const char* prefix, const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::snprintf(out, size, "%s%s", prefix, reason != nullptr ? reason : fallback);
  ERR_clear_error();
}

// What a connection takes from the handle's settings.
struct ConnectionSettings {
  int require_cert = LDAP_OPT_X_TLS_DEMAND;
  bool keep_sessions = true;
  int timeout = -1;
};

// A counted reference to the shared context for the handle's settings,
// kept with them until a setting changes. Takes LOCK_OPTIONS.
SharedContext* acquire_context(LDAP* ld, ConnectionSettings* out, char* why, size_t why_size) {
  TlsSettings defaults;
  default_tls_settings(&defaults);
  SharedContext* shared = nullptr;
  {
    HandleLock options(ld, LOCK_OPTIONS);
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
    out->require_cert = s->require_cert;
    out->keep_sessions = s->session_cache != 0;
    out->timeout = ld->connect_timeout;
    shared = static_cast<SharedContext*>(s->context);
    if (shared != nullptr) {
      tls_openssl::add_shared_context_ref(shared);
      return shared;
    }
    shared = tls_openssl::acquire_shared_context(*s, why, why_size);
    if (shared == nullptr || s == &defaults) return shared;
    tls_openssl::add_shared_context_ref(shared);
    s->context = shared;
  }
  // Built from what the defaults say: the defaults keep it too, so that
  // the next handle made from them finds it.
  const TlsSettings* d = handle_defaults()->tls;
  if (tls_openssl::same_context_settings(d != nullptr ? *d : defaults,
                                         tls_openssl::shared_settings(shared))) {
    tls_openssl::keep_for_defaults(shared);
  }
  return shared;
}

bool is_ip_address(const char* host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// Sends what the handshake has written so far before it waits for the
// server. 0, or -1 when the connection failed.
int send_flight(Sockbuf* sb, int64_t descriptor, int64_t deadline) {
  while (ber::send_held_output(sb) != 0) {
    const int err = platform::socket_error();
    if (err != platform::error_number(platform::NetError::kWouldBlock) && err != 11 /* EAGAIN */) {
      return -1;
    }
    if (wait_for_handshake(descriptor, true, deadline) <= 0) return -1;
  }
  return 0;
}

// Drives the handshake to its end. 0, or -1 with the reason in why. The
// messages of one flight leave together; the last flight stays held on
// the Sockbuf and goes out with the first request (or before the engine
// next waits for the server).
int handshake(SSL* ssl, Sockbuf* sb, int64_t descriptor, int timeout_ms, char* why,
              size_t why_size) {
  const int64_t deadline = timeout_ms >= 0 ? platform::monotonic_milliseconds() + timeout_ms : -1;
  ber::hold_output(sb, true);
  struct Release {
    Sockbuf* sb;
    ~Release() { ber::hold_output(sb, false); }
  } release{sb};
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) return 0;
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (send_flight(sb, descriptor, deadline) != 0) {
        std::snprintf(why, why_size, "%s", "TLS handshake failed: cannot write to the server");
        return -1;
      }
      int ready = wait_for_handshake(descriptor, err == SSL_ERROR_WANT_WRITE, deadline);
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

namespace {

// "host:port", the name under which the sessions of a server are kept, as
// a new block; null when the port cannot be told or memory runs out.
char* session_key(const char* name, int port) {
  if (port <= 0 || name[0] == '\0') return nullptr;
  size_t size = std::strlen(name) + 8;
  auto* key = static_cast<char*>(ber::mem_malloc(size));
  if (key != nullptr) std::snprintf(key, size, "%s:%d", name, port);
  return key;
}

// A resumed session carries no new certificate: the one it was first made
// with (kept in the session) must still be valid for the name asked for.
bool resumed_session_fits(SSL* ssl, const char* name, bool ip, int require_cert, char* why,
                          size_t why_size) {
  if (SSL_session_reused(ssl) != 1 || require_cert == LDAP_OPT_X_TLS_NEVER ||
      require_cert == LDAP_OPT_X_TLS_ALLOW || name[0] == '\0') {
    return true;
  }
  X509* peer = SSL_get0_peer_certificate(ssl);
  bool ok = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK &&
            (ip ? X509_check_ip_asc(peer, name, 0) : X509_check_host(peer, name, 0, 0, nullptr)) == 1;
  ERR_clear_error();
  if (!ok) {
    std::snprintf(why, why_size, "certificate verify failed: %s",
                  "the resumed session was not made with this host");
  }
  return ok;
}

// Closes a layer whose handshake did not complete.
int fail_layer(LDAP* ld, ber::StreamLayer* layer, const char* why) {
  layer->ops->close(layer, false);
  ber::mem_free(layer);
  return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
}

}  // namespace

int start_tls_session(LDAP* ld, Sockbuf* sb, int64_t descriptor, const char* host) noexcept {
  char why[256] = "TLS set-up failed: out of memory";
  ConnectionSettings settings;
  SharedContext* shared = acquire_context(ld, &settings, why, sizeof why);
  if (shared == nullptr) return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
  SSL* ssl = SSL_new(tls_openssl::ssl_context(shared));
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
    tls_openssl::release_shared_context(shared);
    ERR_clear_error();
    if (ours) return record_error(ld, LDAP_NO_MEMORY), -1;
    return record_error(ld, LDAP_CONNECT_ERROR, nullptr, why), -1;
  }
  const char* name = host != nullptr ? host : "";
  *layer = ber::StreamLayer{tls_openssl::tls_layer_ops(), st, sb, sb->layers, ber::kLayerTls};
  // The layer owns the context reference from here on.
  *st = TlsLayerState{ssl, false, false, shared, nullptr};
  SSL_set_app_data(ssl, st);
  BIO_set_data(bio, layer);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  const bool ip = is_ip_address(name);
  if (!ip && name[0] != '\0') (void)SSL_set_tlsext_host_name(ssl, name);
  if (settings.require_cert != LDAP_OPT_X_TLS_NEVER && name[0] != '\0') {
    int set =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) : SSL_set1_host(ssl, name);
    if (set != 1) {
      std::snprintf(why, sizeof why, "TLS set-up failed: cannot check the host name %s", name);
      return fail_layer(ld, layer, why);
    }
  }
  if (settings.keep_sessions) {
    // Sessions are kept and offered only under the server's own name and
    // port, within the context of the same settings. Without memory for
    // the name the connection simply does not resume.
    st->session_key = session_key(name, platform::peer_port(descriptor));
    SSL_SESSION* offer =
        st->session_key != nullptr ? tls_openssl::take_session(shared, st->session_key) : nullptr;
    if (offer != nullptr) {
      (void)SSL_set_session(ssl, offer);
      SSL_SESSION_free(offer);
    }
  }
  // A handshake is a few small writes in turn; none may wait for an
  // acknowledgement. A socket that refuses is only slower.
  (void)platform::set_no_delay(descriptor);
  const int64_t started = tracing(ld) ? trace_clock_ns() : 0;
  if (handshake(ssl, sb, descriptor, settings.timeout, why, sizeof why) != 0 ||
      !resumed_session_fits(ssl, name, ip, settings.require_cert, why, sizeof why)) {
    if (tracing(ld)) trace_event(ld, "TLS handshake with %s failed: %s", name, why);
    // An alert the handshake wrote still goes out if the socket takes it;
    // nothing held survives the connection.
    (void)ber::send_held_output(sb);
    sb->held_length = 0;
    return fail_layer(ld, layer, why);
  }
  if (tracing(ld)) {
    const int64_t us = (trace_clock_ns() - started) / 1000;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    trace_event(ld,
                "TLS established with %s: %s, cipher %s, %s session, certificate check %s, in "
                "%lld.%03lld ms",
                name, SSL_get_version(ssl), cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "?",
                SSL_session_reused(ssl) ? "resumed" : "new",
                settings.require_cert == LDAP_OPT_X_TLS_NEVER ? "off" : "done",
                static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
  }
  st->established = true;
  ber::push_layer(sb, layer);
  return 0;
}

bool tls_built_in() noexcept { return true; }

void release_tls_process_state() noexcept {
  tls_openssl::keep_for_defaults(nullptr);
  tls_openssl::release_stream_bio_method();
}

void release_tls_context(TlsSettings* s) noexcept {
  if (s == nullptr || s->context == nullptr) return;
  tls_openssl::release_shared_context(static_cast<SharedContext*>(s->context));
  s->context = nullptr;
}

void renew_tls_context(TlsSettings* s) noexcept {
  if (s == nullptr || s->context == nullptr) return;
  tls_openssl::retire_shared_context(static_cast<SharedContext*>(s->context));
  release_tls_context(s);
}

void forget_defaults_tls_context(bool renew) noexcept {
  if (renew) tls_openssl::retire_defaults_context();
  tls_openssl::keep_for_defaults(nullptr);
}

bool tls_session_resumed(const Sockbuf* sb) noexcept {
  ber::StreamLayer* layer = ber::find_layer(sb, ber::kLayerTls);
  return layer != nullptr && SSL_session_reused(static_cast<TlsLayerState*>(layer->state)->ssl) == 1;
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

bool tls_session_peer_certificate(Sockbuf* sb, struct berval* der) noexcept {
  SSL* ssl = session_of(sb);
  X509* cert = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (cert == nullptr) return true;
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) {
    ERR_clear_error();
    return true;
  }
  auto* bytes = static_cast<unsigned char*>(ber::mem_malloc(static_cast<size_t>(n) + 1));
  if (bytes == nullptr) return false;
  unsigned char* cursor = bytes;
  if (i2d_X509(cert, &cursor) != n) {
    ber::mem_free(bytes);
    ERR_clear_error();
    return true;
  }
  bytes[n] = 0;
  der->bv_len = static_cast<ber_len_t>(n);
  der->bv_val = reinterpret_cast<char*>(bytes);
  return true;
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
