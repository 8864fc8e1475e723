// The LDAP_OPT_X_TLS_* options: the TLS settings a handle (or the
// defaults) keeps, their copying into new handles, and the read-only
// options that report the default connection's session.
#include <cstring>

#include "ber/stream_layer.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/request.h"
#include "tls/tls.h"

namespace almanac {
namespace {

char** string_setting(TlsSettings* s, int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_TLS_CACERTFILE:
      return &s->ca_file;
    case LDAP_OPT_X_TLS_CACERTDIR:
      return &s->ca_dir;
    case LDAP_OPT_X_TLS_CERTFILE:
      return &s->cert_file;
    case LDAP_OPT_X_TLS_KEYFILE:
      return &s->key_file;
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
      return &s->ciphers;
    default:
      return nullptr;
  }
}

void set_defaults(TlsSettings* s) noexcept {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->require_cert = LDAP_X_TLS_REQUIRE_DEMAND;
  s->min_protocol = LDAP_X_TLS_PROTOCOL_TLS1_2;
}

// The handle's settings, created with the defaults when it has none.
TlsSettings* own_settings(LDAP* ld) noexcept {
  if (ld->tls != nullptr) return ld->tls;
  auto* s = static_cast<TlsSettings*>(mem_alloc(sizeof(TlsSettings)));
  if (s == nullptr) return nullptr;
  set_defaults(s);
  ld->tls = s;
  return s;
}

void free_strings(TlsSettings* s) noexcept {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                     LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
    char** field = string_setting(s, option);
    mem_free(*field);
    *field = nullptr;
  }
}

bool valid_require_cert(int v) noexcept {
  return v >= LDAP_X_TLS_REQUIRE_NEVER && v <= LDAP_X_TLS_REQUIRE_DEMAND;
}

bool valid_protocol(int v) noexcept {
  return v >= LDAP_X_TLS_PROTOCOL_TLS1_0 && v <= LDAP_X_TLS_PROTOCOL_TLS1_3;
}

}  // namespace

bool is_tls_option(int option) noexcept {
  return option >= LDAP_OPT_X_TLS_CACERTFILE && option <= LDAP_OPT_X_TLS_PEER_SUBJECT;
}

bool is_tls_session_option(int option) noexcept {
  return option >= LDAP_OPT_X_TLS_ENCRYPTED && option <= LDAP_OPT_X_TLS_PEER_SUBJECT;
}

int set_tls_option(LDAP* ld, int option, const void* value) noexcept {
  if (is_tls_session_option(option)) return record_error(ld, LDAP_PARAM_ERROR), -1;
  const bool is_int =
      option == LDAP_OPT_X_TLS_REQUIRE_CERT || option == LDAP_OPT_X_TLS_PROTOCOL_MIN;
  int number = 0;
  if (is_int) {
    if (value == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
    number = *static_cast<const int*>(value);
    bool ok =
        option == LDAP_OPT_X_TLS_REQUIRE_CERT ? valid_require_cert(number) : valid_protocol(number);
    if (!ok) return record_error(ld, LDAP_PARAM_ERROR), -1;
  }
  TlsSettings* s = own_settings(ld);
  if (s == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  if (is_int) {
    (option == LDAP_OPT_X_TLS_REQUIRE_CERT ? s->require_cert : s->min_protocol) = number;
  } else {
    char* copy = duplicate_string(static_cast<const char*>(value));
    if (value != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
    char** field = string_setting(s, option);
    mem_free(*field);
    *field = copy;
  }
  // Sessions already made keep the context they were made from.
  release_tls_context(s);
  return 0;
}

int get_tls_option(LDAP* ld, int option, void* out) noexcept {
  TlsSettings defaults;
  set_defaults(&defaults);
  const TlsSettings* s = ld->tls != nullptr ? ld->tls : &defaults;
  switch (option) {
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      *static_cast<int*>(out) = s->require_cert;
      return 0;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
      *static_cast<int*>(out) = s->min_protocol;
      return 0;
    default:
      break;
  }
  char** field = string_setting(const_cast<TlsSettings*>(s), option);
  if (field == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
  char* copy = duplicate_string(*field);
  if (*field != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  *static_cast<char**>(out) = copy;
  return 0;
}

int get_tls_session_option(LDAP* ld, int option, void* out) noexcept {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  ServerConnection* c = ld->default_connection;
  Sockbuf* sb = c != nullptr && c->status == CONNECTION_CONNECTED ? c->sockbuf : nullptr;
  if (option == LDAP_OPT_X_TLS_ENCRYPTED) {
    *static_cast<int*>(out) =
        sb != nullptr && ber::find_layer(sb, ber::kLayerTls) != nullptr ? 1 : 0;
    return 0;
  }
  *static_cast<char**>(out) = nullptr;
  if (sb == nullptr) return 0;
  char* fact = tls_session_fact(sb, option);
  *static_cast<char**>(out) = fact;
  return 0;
}

bool copy_tls_settings(LDAP* to, const LDAP* from) noexcept {
  to->tls = nullptr;
  if (from->tls == nullptr) return true;
  auto* s = static_cast<TlsSettings*>(mem_alloc(sizeof(TlsSettings)));
  if (s == nullptr) return false;
  set_defaults(s);
  s->require_cert = from->tls->require_cert;
  s->min_protocol = from->tls->min_protocol;
  to->tls = s;
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                     LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
    const char* value = *string_setting(from->tls, option);
    if (value == nullptr) continue;
    char* copy = duplicate_string(value);
    if (copy == nullptr) {
      free_tls_settings(to);
      return false;
    }
    *string_setting(s, option) = copy;
  }
  return true;
}

void free_tls_settings(LDAP* ld) noexcept {
  if (ld->tls == nullptr) return;
  release_tls_context(ld->tls);
  free_strings(ld->tls);
  mem_free(ld->tls);
  ld->tls = nullptr;
}

}  // namespace almanac
