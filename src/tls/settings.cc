// The LDAP_OPT_X_TLS_* options: the TLS settings a handle (or the
// defaults) keeps, their copying into new handles, and the read-only
// options that report the default connection's session.
#include <cstring>

#include "ber/stream_layer.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "tls/tls.h"

namespace almanac {

// Zeroes the whole record first, so every string field and the context start out null; then sets
// the settings whose default is not zero: certificates demanded, TLS 1.2 as the lowest version, no
// highest version (0) and the session cache on.
void default_tls_settings(TlsSettings* s) noexcept {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->require_cert = LDAP_OPT_X_TLS_DEMAND;
  s->min_protocol = LDAP_X_TLS_PROTOCOL_TLS1_2;
  s->max_protocol = 0;
  s->session_cache = 1;
}

namespace {

// Maps each of the five string options to the field that holds it. Null for any other option,
// which get_tls_option takes as "not a known option" and answers with LDAP_PARAM_ERROR.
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

// The handle's settings, created with the defaults when it has none.
TlsSettings* own_settings(LDAP* ld) noexcept {
  // The record is made only on the first change, so a null ld->tls keeps meaning "every setting at
  // its default". Once made, it belongs to the handle until free_tls_settings.
  if (ld->tls != nullptr) return ld->tls;
  auto* s = static_cast<TlsSettings*>(mem_alloc(sizeof(TlsSettings)));
  if (s == nullptr) return nullptr;
  default_tls_settings(s);
  ld->tls = s;
  return s;
}

// Walks the same five options as copy_tls_settings, so together they must name every char* field
// of TlsSettings. Each field is nulled after the free, so the record can still be read or freed
// afterwards.
void free_strings(TlsSettings* s) noexcept {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                     LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
    char** field = string_setting(s, option);
    mem_free(*field);
    *field = nullptr;
  }
}

// The levels of LDAP_OPT_X_TLS_REQUIRE_CERT, numbered as programs
// written for other LDAP C libraries expect them.
bool valid_require_cert(int v) noexcept {
  switch (v) {
    case LDAP_OPT_X_TLS_NEVER:
    case LDAP_OPT_X_TLS_HARD:
    case LDAP_OPT_X_TLS_DEMAND:
    case LDAP_OPT_X_TLS_ALLOW:
    case LDAP_OPT_X_TLS_TRY:
      return true;
    default:
      return false;
  }
}

// Treats the LDAP_X_TLS_PROTOCOL_* constants as ordered numbers and accepts the inclusive span
// from TLS1_0 to TLS1_3.
bool valid_protocol(int v) noexcept {
  return v >= LDAP_X_TLS_PROTOCOL_TLS1_0 && v <= LDAP_X_TLS_PROTOCOL_TLS1_3;
}

// The integer counterpart of string_setting. session_cache is not listed: it is set from an on/off
// pointer, not from an int, and set_tls_option and get_tls_option handle it on their own.
int32_t* int_setting(TlsSettings* s, int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      return &s->require_cert;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
      return &s->min_protocol;
    case LDAP_OPT_X_TLS_PROTOCOL_MAX:
      return &s->max_protocol;
    default:
      return nullptr;
  }
}

// REQUIRE_CERT is checked against its five levels. MIN and MAX are checked against the protocol
// range, and MAX may also be 0.
bool valid_int_setting(int option, int v) noexcept {
  if (option == LDAP_OPT_X_TLS_REQUIRE_CERT) return valid_require_cert(v);
  // The highest version may be left open (0).
  if (option == LDAP_OPT_X_TLS_PROTOCOL_MAX && v == 0) return true;
  return valid_protocol(v);
}

// LDAP_OPT_X_TLS: TLS from the connect on, the secure-connection switch
// under the name programs test for.
int set_tls_switch(LDAP* ld, const void* value) noexcept {
  // value points to an int level. NEVER clears OPTION_SECURE and HARD sets it. A null pointer or
  // any other level returns -1 with LDAP_PARAM_ERROR and leaves the flags unchanged.
  if (value == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
  switch (*static_cast<const int*>(value)) {
    case LDAP_OPT_X_TLS_NEVER:
      ld->option_flags &= ~OPTION_SECURE;
      return 0;
    case LDAP_OPT_X_TLS_HARD:
      ld->option_flags |= OPTION_SECURE;
      return 0;
    default:
      // Other libraries give the remaining levels other meanings; none of
      // them is taken for plain LDAP.
      return record_error(ld, LDAP_PARAM_ERROR), -1;
  }
}

}  // namespace

// Ends by asking is_tls_session_option, so the read-only session options also count as TLS
// options.
bool is_tls_option(int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_TLS:
    case LDAP_OPT_X_TLS_CACERTFILE:
    case LDAP_OPT_X_TLS_CACERTDIR:
    case LDAP_OPT_X_TLS_CERTFILE:
    case LDAP_OPT_X_TLS_KEYFILE:
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
    case LDAP_OPT_X_TLS_PROTOCOL_MAX:
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
    case LDAP_OPT_X_TLS_NEWCTX:
    case LDAP_OPT_X_TLS_SESSION_CACHE:
      return true;
    default:
      return is_tls_session_option(option);
  }
}

bool is_tls_session_option(int option) noexcept {
  switch (option) {
    case LDAP_OPT_X_TLS_ENCRYPTED:
    case LDAP_OPT_X_TLS_PROTOCOL_NAME:
    case LDAP_OPT_X_TLS_CIPHER_NAME:
    case LDAP_OPT_X_TLS_PEER_SUBJECT:
    case LDAP_OPT_X_TLS_VERSION:
    case LDAP_OPT_X_TLS_CIPHER:
    case LDAP_OPT_X_TLS_PEERCERT:
    case LDAP_OPT_X_TLS_RESUMED:
      return true;
    default:
      return false;
  }
}

int set_tls_option(LDAP* ld, int option, const void* value) noexcept {
  // The session options only report state, so setting one is a parameter error.
  if (is_tls_session_option(option)) return record_error(ld, LDAP_PARAM_ERROR), -1;
  if (option == LDAP_OPT_X_TLS) return set_tls_switch(ld, value);
  // NEWCTX never reads value.
  if (option == LDAP_OPT_X_TLS_NEWCTX) {
    // Settings always apply to the next connection (every change drops the
    // context); this also makes the next connection read the files again.
    if (is_defaults(ld)) {
      forget_defaults_tls_context(true);
    } else {
      renew_tls_context(ld->tls);
    }
    return 0;
  }
  // value is compared as a pointer with LDAP_OPT_OFF and never dereferenced; any other pointer
  // turns the cache on. The context is not released here.
  if (option == LDAP_OPT_X_TLS_SESSION_CACHE) {
    // Whether sessions are kept and resumed; the context stays as it is.
    TlsSettings* s = own_settings(ld);
    if (s == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
    s->session_cache = value != LDAP_OPT_OFF ? 1 : 0;
    return 0;
  }
  const bool is_int = option == LDAP_OPT_X_TLS_REQUIRE_CERT || option == LDAP_OPT_X_TLS_PROTOCOL_MIN ||
                      option == LDAP_OPT_X_TLS_PROTOCOL_MAX;
  int number = 0;
  // Checked before own_settings runs, so a rejected value never leaves a newly made record on the
  // handle.
  if (is_int) {
    if (value == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
    number = *static_cast<const int*>(value);
    if (!valid_int_setting(option, number)) return record_error(ld, LDAP_PARAM_ERROR), -1;
  }
  TlsSettings* s = own_settings(ld);
  if (s == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  if (is_int) {
    *int_setting(s, option) = number;
  } else {
    char* copy = duplicate_string(static_cast<const char*>(value));
    if (value != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
    char** field = string_setting(s, option);
    mem_free(*field);
    *field = copy;
  }
  // Sessions already made keep the context they were made from.
  release_tls_context(s);
  if (is_defaults(ld)) forget_defaults_tls_context(false);
  return 0;
}

// A handle without a record is answered from a local default record, so a read never allocates
// settings.
int get_tls_option(LDAP* ld, int option, void* out) noexcept {
  TlsSettings defaults;
  default_tls_settings(&defaults);
  TlsSettings* s = ld->tls != nullptr ? ld->tls : &defaults;
  // LDAP_OPT_X_TLS reports the handle's OPTION_SECURE flag, not a field of the settings.
  if (option == LDAP_OPT_X_TLS) {
    *static_cast<int*>(out) =
        (ld->option_flags & OPTION_SECURE) != 0 ? LDAP_OPT_X_TLS_HARD : LDAP_OPT_X_TLS_NEVER;
    return 0;
  }
  if (option == LDAP_OPT_X_TLS_SESSION_CACHE) {
    *static_cast<int*>(out) = s->session_cache != 0 ? 1 : 0;
    return 0;
  }
  if (int32_t* field = int_setting(s, option)) {
    *static_cast<int*>(out) = *field;
    return 0;
  }
  char** field = string_setting(const_cast<TlsSettings*>(s), option);
  if (field == nullptr) return record_error(ld, LDAP_PARAM_ERROR), -1;
  // The caller gets its own copy to free. A setting that is unset comes back as null.
  char* copy = duplicate_string(*field);
  if (*field != nullptr && copy == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  *static_cast<char**>(out) = copy;
  return 0;
}

// Every branch writes out before it returns 0, so out is filled even when there is no connection
// (sb null).
int get_tls_session_option(LDAP* ld, Sockbuf* sb, int option, void* out) noexcept {
  if (option == LDAP_OPT_X_TLS_ENCRYPTED) {
    *static_cast<int*>(out) =
        sb != nullptr && ber::find_layer(sb, ber::kLayerTls) != nullptr ? 1 : 0;
    return 0;
  }
  if (option == LDAP_OPT_X_TLS_RESUMED) {
    *static_cast<int*>(out) = sb != nullptr && tls_session_resumed(sb) ? 1 : 0;
    return 0;
  }
  if (option == LDAP_OPT_X_TLS_PEERCERT) {
    auto* der = static_cast<struct berval*>(out);
    *der = berval{0, nullptr};
    if (sb != nullptr && !tls_session_peer_certificate(sb, der)) {
      return record_error(ld, LDAP_NO_MEMORY), -1;
    }
    return 0;
  }
  *static_cast<char**>(out) = nullptr;
  // With no connection the fact stays null.
  if (sb == nullptr) return 0;
  // The library's own names and the common ones read the same facts.
  int what = option == LDAP_OPT_X_TLS_VERSION  ? LDAP_OPT_X_TLS_PROTOCOL_NAME
             : option == LDAP_OPT_X_TLS_CIPHER ? LDAP_OPT_X_TLS_CIPHER_NAME
                                               : option;
  char* fact = tls_session_fact(sb, what);
  *static_cast<char**>(out) = fact;
  return 0;
}

// Cleared first, so every early return leaves to->tls in a defined state.
bool copy_tls_settings(LDAP* to, const LDAP* from) noexcept {
  to->tls = nullptr;
  if (from->tls == nullptr) return true;
  auto* s = static_cast<TlsSettings*>(mem_alloc(sizeof(TlsSettings)));
  if (s == nullptr) return false;
  // Starting from the defaults leaves context null: the new handle never shares from's context
  // reference through this copy.
  default_tls_settings(s);
  s->require_cert = from->tls->require_cert;
  s->min_protocol = from->tls->min_protocol;
  s->max_protocol = from->tls->max_protocol;
  s->session_cache = from->tls->session_cache;
  // Attached before the strings are copied, so free_tls_settings(to) on a failed copy frees what
  // was copied so far and leaves to->tls null, as the header promises.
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
  // The context reference is dropped before the record that holds it is freed.
  release_tls_context(ld->tls);
  free_strings(ld->tls);
  mem_free(ld->tls);
  ld->tls = nullptr;
}

}  // namespace almanac
