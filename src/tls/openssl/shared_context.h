// OpenSSL contexts shared by every connection and handle whose TLS
// settings are the same (CA file and directory, client certificate and
// key, cipher list, protocol range, verify level). A context is built
// once, counted by its users (handles' settings and live sessions) and
// freed when the last one goes; the defaults count as a user of the
// context built from their settings, so that handles made one after the
// other from the defaults reuse it. Each context keeps the sessions its
// connections may resume, by host name and port.
//
// All of this is thread-safe: one process-wide mutex guards the list of
// contexts and their session stores; it is never held while waiting for
// the network.
#ifndef ALMANAC_TLS_OPENSSL_SHARED_CONTEXT_H
#define ALMANAC_TLS_OPENSSL_SHARED_CONTEXT_H

#include <openssl/ssl.h>

#include <cstddef>

#include "tls/tls.h"

namespace almanac::tls_openssl {

struct SharedContext;

// A counted reference to the context for these settings: the one already
// built when there is one, else a new one. Null with the reason in why
// when the settings cannot make a context (a file that cannot be read, a
// refused cipher list, ...).
[[nodiscard]] SharedContext* acquire_shared_context(const TlsSettings& s, char* why,
                                                    size_t why_size) noexcept;
// One more reference to c.
void add_shared_context_ref(SharedContext* c) noexcept;
// Drops a reference; the last one frees the context and its sessions.
// Null is ignored.
void release_shared_context(SharedContext* c) noexcept;
// Makes c no longer found by acquire_shared_context: the next handle with
// these settings builds a new context (reading the files again). Users
// keep c until they let it go.
void retire_shared_context(SharedContext* c) noexcept;

// The defaults keep a reference to c (and give up the one they had),
// until keep_for_defaults(nullptr).
void keep_for_defaults(SharedContext* c) noexcept;
// retire_shared_context for the context the defaults keep, if any.
void retire_defaults_context() noexcept;

[[nodiscard]] SSL_CTX* ssl_context(const SharedContext* c) noexcept;
// The settings c was built from.
[[nodiscard]] const TlsSettings& shared_settings(const SharedContext* c) noexcept;

// Whether two settings records would build the same context.
[[nodiscard]] bool same_context_settings(const TlsSettings& a, const TlsSettings& b) noexcept;

// The session kept for key ("host:port") that a new connection may offer,
// as a new reference (SSL_SESSION_free), or null. A TLS 1.3 session is
// handed out once.
[[nodiscard]] SSL_SESSION* take_session(SharedContext* c, const char* key) noexcept;

}  // namespace almanac::tls_openssl

#endif  // ALMANAC_TLS_OPENSSL_SHARED_CONTEXT_H
