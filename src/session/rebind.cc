// Binding a connection the engine opened for a referral: through the
// application's rebind callback, anonymously, or with SASL as the handle's
// last interactive bind. The engine calls it through its
// bind_new_connection hook (session/engine_hooks.cc).
#include "session/rebind.h"

#include "core/error_state.h"
#include "engine/request.h"
#include "ldap.h"
#include "sasl/rebind.h"
#include "trace/trace.h"

namespace almanac {

int bind_new_connection(LDAP* ld, ServerConnection* c) noexcept {
  char* dn = nullptr;
  char* password = nullptr;
  int method = LDAP_AUTH_SIMPLE;
  LDAP_REBINDPROC_CALLBACK* rebind = ld->rebind_fn;
  if (rebind != nullptr) {
    int rc = rebind(ld, &dn, &password, &method, 0, ld->rebind_arg);
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
  }
  if (tracing(ld)) {
    const char* host =
        c->server != nullptr && c->server->host != nullptr ? c->server->host : "localhost";
    const int port = c->server != nullptr ? c->server->port : 0;
    if (rebind == nullptr) {
      trace_event(ld, "binding the referral connection to %s:%d anonymously (no rebind function)",
                  host, port);
    } else if (method == LDAP_AUTH_SASL) {
      trace_event(
          ld, "rebinding the referral connection to %s:%d with SASL, as the last interactive bind",
          host, port);
    } else {
      trace_event(ld,
                  "rebinding the referral connection to %s:%d as \"%s\" (from the rebind function)",
                  host, port, dn != nullptr ? dn : "");
    }
  }
  ServerConnection* saved = ld->default_connection;
  set_default_connection(ld, c);
  ++c->refcount;
  const int32_t was_rebinding = c->rebinding;
  c->rebinding = 1;
  int rc;
  if (method == LDAP_AUTH_SASL) {
    // SASL as the handle's last interactive bind (version 3 only).
    rc = rebind_with_sasl(ld);
  } else {
    for (;;) {
      rc = ldap_bind_s(ld, dn != nullptr ? dn : "", password != nullptr ? password : "", method);
      if (rc != LDAP_PROTOCOL_ERROR || c->protocol_version <= 2) break;
      --c->protocol_version;
      note_default_connection_version(ld, c->protocol_version);
    }
  }
  c->rebinding = was_rebinding;
  --c->refcount;
  set_default_connection(ld, saved);
  if (tracing(ld))
    trace_event(ld, "rebind of the referral connection: %d (%s)", rc, ldap_err2string(rc));
  if (rebind != nullptr) (void)rebind(ld, &dn, &password, &method, 1, ld->rebind_arg);
  return rc;
}

}  // namespace almanac
