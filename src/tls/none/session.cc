// A library built without TLS: every secure connection is refused with
// LDAP_CONNECT_ERROR and a text saying why; the settings are still kept.
#include "core/error_state.h"
#include "tls/tls.h"

namespace almanac {

int start_tls_session(LDAP* ld, Sockbuf*, int64_t, const char*) noexcept {
  return record_error(ld, LDAP_CONNECT_ERROR, nullptr, kTlsNotBuiltIn), -1;
}

bool tls_built_in() noexcept { return false; }

void release_tls_process_state() noexcept {}

void release_tls_context(TlsSettings* s) noexcept {
  if (s != nullptr) s->context = nullptr;
}

void renew_tls_context(TlsSettings* s) noexcept { release_tls_context(s); }

void forget_defaults_tls_context(bool) noexcept {}

bool tls_session_resumed(const Sockbuf*) noexcept { return false; }

char* tls_session_fact(Sockbuf*, int) noexcept { return nullptr; }

bool tls_session_peer_certificate(Sockbuf*, struct berval*) noexcept { return true; }

bool tls_session_for_sasl(const Sockbuf*, unsigned* ssf, char** own_subject,
                          bool* no_memory) noexcept {
  *ssf = 0;
  *own_subject = nullptr;
  *no_memory = false;
  return false;
}

bool tls_channel_binding(const Sockbuf*, int, unsigned char*, size_t* len,
                         const char** why) noexcept {
  *len = 0;
  *why = kTlsNotBuiltIn;
  return false;
}

}  // namespace almanac
