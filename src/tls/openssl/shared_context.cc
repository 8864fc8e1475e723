// The process's TLS contexts, one per distinct set of settings, with the
// client sessions each keeps for resumption.
#include "tls/openssl/shared_context.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tls/openssl/layer.h"

namespace almanac::tls_openssl {

namespace {

// The contexts and their sessions belong to the process, not to a handle:
// they outlive any one handle and may outlive the allocation hooks that
// were installed when they were made, so they come from the C run time
// (as the process-wide mutexes do), never from the hooks.
void* raw_alloc(size_t size) { return std::calloc(1, size); }
void raw_free(void* p) { std::free(p); }
char* raw_copy(const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Larger than one record, so that a read from the socket takes many
// records at once (read batching relies on it).
constexpr size_t kRecordReadBuffer = 64 * 1024;

// Sessions kept per context: one per server (host and port) it reached
// lately; the least recently stored goes first.
constexpr int kSessionsPerContext = 64;

struct KeptSession {
  char* key;  // "host:port"
  SSL_SESSION* session;
  KeptSession* next;  // most recently stored first
};

}  // namespace

struct SharedContext {
  SSL_CTX* ctx;
  int refs;
  bool listed;  // found by acquire_shared_context
  TlsSettings settings;  // the strings are the context's own copies
  KeptSession* sessions;
  int session_count;
  SharedContext* prev;
  SharedContext* next;
};

namespace {

// Guards the list, every context's refs, listed flag and sessions, and the
// defaults' reference.
std::mutex g_mutex;
SharedContext* g_list = nullptr;
SharedContext* g_for_defaults = nullptr;

bool same_string(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

int accept_any(int, X509_STORE_CTX*) { return 1; }

// The reason of the last OpenSSL failure on this thread, or fallback.
void last_reason(char* out, size_t size, const char* prefix, const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::snprintf(out, size, "%s%s", prefix, reason != nullptr ? reason : fallback);
  ERR_clear_error();
}

void free_session_list(KeptSession* k) {
  while (k != nullptr) {
    KeptSession* next = k->next;
    SSL_SESSION_free(k->session);
    raw_free(k->key);
    raw_free(k);
    k = next;
  }
}

// Unlinks the kept session for key from c. REQUIRES: g_mutex held.
KeptSession* unlink_session(SharedContext* c, const char* key) {
  for (KeptSession** at = &c->sessions; *at != nullptr; at = &(*at)->next) {
    KeptSession* k = *at;
    if (std::strcmp(k->key, key) == 0) {
      *at = k->next;
      k->next = nullptr;
      --c->session_count;
      return k;
    }
  }
  return nullptr;
}

// Called by OpenSSL when the server hands out a session (at the end of a
// TLS 1.2 handshake, or in a TLS 1.3 ticket any time later). 1: the
// reference is kept here.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  const auto* st = static_cast<const TlsLayerState*>(SSL_get_app_data(ssl));
  if (st == nullptr || st->session_key == nullptr || st->shared == nullptr) return 0;
  if (SSL_SESSION_is_resumable(session) != 1) return 0;
  auto* k = static_cast<KeptSession*>(raw_alloc(sizeof(KeptSession)));
  char* key = raw_copy(st->session_key);
  if (k == nullptr || key == nullptr) {
    raw_free(k);
    raw_free(key);
    return 0;
  }
  *k = KeptSession{key, session, nullptr};
  KeptSession* replaced = nullptr;
  KeptSession* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    SharedContext* c = st->shared;
    replaced = unlink_session(c, key);
    k->next = c->sessions;
    c->sessions = k;
    ++c->session_count;
    if (c->session_count > kSessionsPerContext) {
      // The oldest is at the end.
      KeptSession** at = &c->sessions;
      while ((*at)->next != nullptr) at = &(*at)->next;
      dropped = *at;
      *at = nullptr;
      --c->session_count;
    }
  }
  free_session_list(replaced);
  free_session_list(dropped);
  return 1;
}

void free_settings_strings(TlsSettings* s) {
  raw_free(s->ca_file);
  raw_free(s->ca_dir);
  raw_free(s->cert_file);
  raw_free(s->key_file);
  raw_free(s->ciphers);
}

// A copy of the settings that make a context. False when memory runs out.
bool copy_settings(TlsSettings* to, const TlsSettings& from) {
  std::memset(static_cast<void*>(to), 0, sizeof *to);
  to->require_cert = from.require_cert;
  to->min_protocol = from.min_protocol;
  to->max_protocol = from.max_protocol;
  to->session_cache = from.session_cache;
  const char* const sources[] = {from.ca_file, from.ca_dir, from.cert_file, from.key_file,
                                 from.ciphers};
  char** const targets[] = {&to->ca_file, &to->ca_dir, &to->cert_file, &to->key_file, &to->ciphers};
  for (size_t i = 0; i < 5; ++i) {
    if (sources[i] == nullptr) continue;
    *targets[i] = raw_copy(sources[i]);
    if (*targets[i] == nullptr) {
      free_settings_strings(to);
      return false;
    }
  }
  return true;
}

// Builds an OpenSSL context from the settings; null with the reason in why.
SSL_CTX* build_context(const TlsSettings& s, char* why, size_t why_size) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    last_reason(why, why_size, "TLS set-up failed: ", "no context");
    return nullptr;
  }
  bool ok = SSL_CTX_set_min_proto_version(ctx, s.min_protocol) == 1;
  if (!ok) last_reason(why, why_size, "TLS minimum protocol refused: ", "unsupported version");
  if (ok && s.max_protocol != 0) {
    ok = SSL_CTX_set_max_proto_version(ctx, s.max_protocol) == 1;
    if (!ok) last_reason(why, why_size, "TLS maximum protocol refused: ", "unsupported version");
  }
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
  // Only NEVER and ALLOW let a failed check through; HARD, DEMAND, TRY
  // and anything unforeseen fail the handshake.
  switch (s.require_cert) {
    case LDAP_OPT_X_TLS_NEVER:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case LDAP_OPT_X_TLS_ALLOW:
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
  // Sessions are kept here, by server, not in OpenSSL's own store (which
  // a client never looks up).
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  return ctx;
}

// Unlinks c from the list. REQUIRES: g_mutex held.
void unlist(SharedContext* c) {
  if (!c->listed) return;
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (g_list == c) g_list = c->next;
  c->prev = c->next = nullptr;
  c->listed = false;
}

void destroy(SharedContext* c) {
  free_session_list(c->sessions);
  SSL_CTX_free(c->ctx);
  free_settings_strings(&c->settings);
  raw_free(c);
}

// Drops one reference; true when it was the last (c is unlisted and must
// be destroyed outside the lock). REQUIRES: g_mutex held.
bool drop_locked(SharedContext* c) {
  if (--c->refs > 0) return false;
  unlist(c);
  return true;
}

}  // namespace

bool same_context_settings(const TlsSettings& a, const TlsSettings& b) noexcept {
  return a.require_cert == b.require_cert && a.min_protocol == b.min_protocol &&
         a.max_protocol == b.max_protocol && same_string(a.ca_file, b.ca_file) &&
         same_string(a.ca_dir, b.ca_dir) && same_string(a.cert_file, b.cert_file) &&
         same_string(a.key_file, b.key_file) && same_string(a.ciphers, b.ciphers);
}

SharedContext* acquire_shared_context(const TlsSettings& s, char* why, size_t why_size) noexcept {
  // Built under the lock, so that threads connecting at once with the same
  // settings build it once and all use it.
  std::lock_guard<std::mutex> guard(g_mutex);
  for (SharedContext* c = g_list; c != nullptr; c = c->next) {
    if (same_context_settings(c->settings, s)) {
      ++c->refs;
      return c;
    }
  }
  auto* c = static_cast<SharedContext*>(raw_alloc(sizeof(SharedContext)));
  if (c == nullptr || !copy_settings(&c->settings, s)) {
    raw_free(c);
    std::snprintf(why, why_size, "%s", "TLS set-up failed: out of memory");
    return nullptr;
  }
  c->ctx = build_context(s, why, why_size);
  if (c->ctx == nullptr) {
    free_settings_strings(&c->settings);
    raw_free(c);
    return nullptr;
  }
  c->refs = 1;
  c->listed = true;
  c->next = g_list;
  if (g_list != nullptr) g_list->prev = c;
  g_list = c;
  return c;
}

void add_shared_context_ref(SharedContext* c) noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++c->refs;
}

void release_shared_context(SharedContext* c) noexcept {
  if (c == nullptr) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    last = drop_locked(c);
  }
  if (last) destroy(c);
}

void retire_shared_context(SharedContext* c) noexcept {
  if (c == nullptr) return;
  SharedContext* released = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    unlist(c);
    if (g_for_defaults == c) {
      g_for_defaults = nullptr;
      if (drop_locked(c)) released = c;
    }
  }
  if (released != nullptr) destroy(released);
}

void keep_for_defaults(SharedContext* c) noexcept {
  SharedContext* released = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_for_defaults == c) return;
    if (c != nullptr) ++c->refs;
    if (g_for_defaults != nullptr && drop_locked(g_for_defaults)) released = g_for_defaults;
    g_for_defaults = c;
  }
  if (released != nullptr) destroy(released);
}

void retire_defaults_context() noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_for_defaults != nullptr) unlist(g_for_defaults);
}

SSL_CTX* ssl_context(const SharedContext* c) noexcept { return c->ctx; }

const TlsSettings& shared_settings(const SharedContext* c) noexcept { return c->settings; }

SSL_SESSION* take_session(SharedContext* c, const char* key) noexcept {
  KeptSession* taken = nullptr;
  SSL_SESSION* session = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (KeptSession* k = c->sessions; k != nullptr; k = k->next) {
      if (std::strcmp(k->key, key) != 0) continue;
      if (SSL_SESSION_get_protocol_version(k->session) >= TLS1_3_VERSION) {
        // A TLS 1.3 ticket is for one connection; the server sends fresh
        // ones on the resumed connection.
        taken = unlink_session(c, key);
        session = taken->session;
        taken->session = nullptr;
      } else {
        session = k->session;
        SSL_SESSION_up_ref(session);
      }
      break;
    }
  }
  if (taken != nullptr) {
    raw_free(taken->key);
    raw_free(taken);
  }
  return session;
}

}  // namespace almanac::tls_openssl
