// TLS on the built-in connection path: the handle's TLS settings (the
// LDAP_OPT_X_TLS_* options), the handshake that puts a TLS stream layer
// under a connection's Sockbuf (ldaps:// right after the connect, StartTLS
// on a live connection), and what can be read back about a session.
//
// The settings are plain data kept with the handle (and the defaults) and
// work whether or not the library was built with TLS. The session half has
// two implementations: OpenSSL (tls/openssl/) and, when the library is
// built without it, one that refuses every secure connection with
// LDAP_CONNECT_ERROR and a text saying so (tls/none/).
//
// An application's own I/O functions (extended or classic) keep
// precedence: when they are installed, secure connections are theirs and
// nothing here runs.
#ifndef ALMANAC_TLS_TLS_H
#define ALMANAC_TLS_TLS_H

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "ldap.h"

namespace almanac {


// The TLS settings of a handle or of the defaults. Null in a handle means
// every setting at its default. Guarded by LOCK_OPTIONS.
struct TlsSettings {
  char* ca_file;
  char* ca_dir;
  char* cert_file;
  char* key_file;
  char* ciphers;
  int32_t require_cert;  // LDAP_OPT_X_TLS_NEVER, _HARD, _DEMAND, _ALLOW, _TRY
  int32_t min_protocol;  // LDAP_X_TLS_PROTOCOL_*
  int32_t max_protocol;  // LDAP_X_TLS_PROTOCOL_*, or 0 for no limit
  int32_t session_cache;  // 1: sessions are kept and resumed (the default)
  // A counted reference to the context shared by every handle with the
  // same settings, kept until a setting changes (opaque here; the session
  // code owns it).
  void* context;
};

// Fills s with every setting at its default (no context).
void default_tls_settings(TlsSettings* s) noexcept;

// Whether option is one of the TLS options.
[[nodiscard]] bool is_tls_option(int option) noexcept;
// Whether option reads the state of the default connection's session
// (these take LOCK_CONNECTIONS and so are answered outside LOCK_OPTIONS).
[[nodiscard]] bool is_tls_session_option(int option) noexcept;

// ldap_set_option / ldap_get_option for the settings. REQUIRES:
// LOCK_OPTIONS held (for a real handle). 0, or -1 with the error recorded.
[[nodiscard]] int set_tls_option(LDAP* ld, int option, const void* value) noexcept;
[[nodiscard]] int get_tls_option(LDAP* ld, int option, void* out) noexcept;
// ldap_get_option for the session state of the default connection, whose
// Sockbuf sb is (null when there is no connected one). REQUIRES:
// LOCK_CONNECTIONS held. 0, or -1 with the error recorded.
[[nodiscard]] int get_tls_session_option(LDAP* ld, Sockbuf* sb, int option, void* out) noexcept;

// Gives a new handle its own copy of from's settings (ldap_init). False
// when memory runs out (to->tls is then null).
[[nodiscard]] bool copy_tls_settings(LDAP* to, const LDAP* from) noexcept;
// Frees a handle's settings and the cached context.
void free_tls_settings(LDAP* ld) noexcept;

// Runs the client handshake on a connected connection's Sockbuf sb (which
// reads through the transport) and socket descriptor and, on success,
// pushes the TLS layer onto sb. host is the name or address the
// connection was made to: it is verified against the certificate and, when
// a name, sent as the server name. The handshake is bounded by the
// handle's connect time-out. Returns 0, or -1 with LDAP_CONNECT_ERROR and
// the reason recorded (the connection is then unusable; the caller closes
// it). REQUIRES: LOCK_CONNECTIONS held.
[[nodiscard]] int start_tls_session(LDAP* ld, Sockbuf* sb, int64_t descriptor, const char* host) noexcept;

// Whether this build has TLS (false: built without OpenSSL).
[[nodiscard]] bool tls_built_in() noexcept;

// Frees what the TLS layer keeps for the whole process (the library is
// being unloaded); it is made again on next use.
void release_tls_process_state() noexcept;

// Drops a settings record's reference to its context (after a change).
void release_tls_context(TlsSettings* s) noexcept;
// Drops it and makes sure no later connection finds that context again
// (LDAP_OPT_X_TLS_NEWCTX: the files are read again).
void renew_tls_context(TlsSettings* s) noexcept;
// The defaults' settings changed: they no longer keep the context built
// from the old ones. renew: no later connection finds that context again
// either (LDAP_OPT_X_TLS_NEWCTX on the defaults).
void forget_defaults_tls_context(bool renew) noexcept;

// Whether the TLS session of a Sockbuf was resumed from an earlier one.
[[nodiscard]] bool tls_session_resumed(const Sockbuf* sb) noexcept;

// Facts about the session of a Sockbuf, as new strings (ldap_memfree), or
// null when there is no session. what: LDAP_OPT_X_TLS_PROTOCOL_NAME,
// LDAP_OPT_X_TLS_CIPHER_NAME, LDAP_OPT_X_TLS_PEER_SUBJECT.
[[nodiscard]] char* tls_session_fact(Sockbuf* sb, int what) noexcept;

// The server certificate of the session of a Sockbuf in DER, as a new
// block in *der (release with the BER free hook); *der stays {0, null}
// when there is no session or no certificate. False when memory runs out.
[[nodiscard]] bool tls_session_peer_certificate(Sockbuf* sb, struct berval* der) noexcept;

// What a SASL bind over the session of a Sockbuf builds on: the session's
// strength (the cipher's secret bits) and the subject of the certificate
// this side presented (RFC 4514 text, a new string; null when none was
// presented). False when there is no session. *no_memory tells that the
// subject could not be copied.
[[nodiscard]] bool tls_session_for_sasl(const Sockbuf* sb, unsigned* ssf, char** own_subject,
                                        bool* no_memory) noexcept;

// The longest channel binding tls_channel_binding gives (a Finished
// message or a certificate hash).
inline constexpr size_t kMaxChannelBinding = 64;

// The channel binding data of the session of a Sockbuf (RFC 5929) for type
// LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE (the first Finished message of the
// latest handshake) or _TLS_ENDPOINT (the hash of the server's
// certificate): at most kMaxChannelBinding bytes into out, their count
// into *len. False with *why when the session has no such data (no
// session; tls-unique under TLS 1.3, which has none; a certificate whose
// signature names no hash).
[[nodiscard]] bool tls_channel_binding(const Sockbuf* sb, int type, unsigned char* out,
                                       size_t* len, const char** why) noexcept;

// The text recorded when a secure connection is asked for and the library
// has no TLS.
inline constexpr const char* kTlsNotBuiltIn = "TLS is not built into this library";

}  // namespace almanac

#endif  // ALMANAC_TLS_TLS_H
