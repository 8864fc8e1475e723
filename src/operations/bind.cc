// Bind: simple binds (DN and password) and SASL binds (mechanism and opaque
// credentials), each asynchronous with a synchronous counterpart. The
// interactive binds, which run a mechanism over these, are in sasl/.
#include "engine/sync_wait.h"
#include "operations/bind.h"

#include <cstring>

#include "controls/control.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/io_status.h"
#include "engine/request.h"

namespace almanac {
namespace {

using LegacyBindHook = int(LDAP_CALLBACK*)(LDAP* ld, int msgid, unsigned long tag, const char* dn,
                                           const struct berval* cred, int method);

// In reconnect-on-bind-only mode a bind first discards a dead default
// connection (so the bind opens a fresh one) or forgets whom a live one is
// bound as.
void reset_bind_connection(LDAP* ld) {
  // Runs under LOCK_CONNECTIONS; a handle with no default connection has nothing to reset.
  HandleLock connections(ld, LOCK_CONNECTIONS);
  ServerConnection* c = ld->default_connection;
  if (c == nullptr) return;
  // A lost connection is released and cleared as the default, so the bind's send needs a new one;
  // a live one stays but loses its bound DN and bound flag.
  if (c->status == CONNECTION_LOST) {
    release_connection(ld, c, nullptr, nullptr, true, false);
    set_default_connection(ld, nullptr);
  } else if (c->bound_dn != nullptr) {
    mem_free(c->bound_dn);
    c->bound_dn = nullptr;
    c->bound = 0;
  }
}

bool reconnect_mode(LDAP* ld) {
  HandleLock options(ld, LOCK_OPTIONS);
  return (ld->option_flags & OPTION_RECONNECT) != 0;
}

// Offers the bind to the legacy cache hooks. A non-zero answer is the
// message ID of a bind the cache has taken over; nothing is sent then.
int legacy_cache_bind(LDAP* ld, int msgid, const char* dn, const struct berval* cred, int method) {
  // cache_enabled and the hook are checked before the cache lock is taken; only the call itself
  // runs under LOCK_LEGACY_CACHE.
  if (ld->cache_enabled == 0 || ld->cache_fns.bind == nullptr) return 0;
  HandleLock cache(ld, LOCK_LEGACY_CACHE);
  return reinterpret_cast<LegacyBindHook>(ld->cache_fns.bind)(ld, msgid, LDAP_REQ_BIND, dn, cred, method);
}

// Closes the message with its controls and sends it. Returns the message ID
// or -1 (error recorded); the element is consumed either way.
int finish_and_send(LDAP* ld, int msgid, const char* dn, LDAPControl** serverctrls, BerElement* ber) {
  if (put_controls(ld, serverctrls, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return -1;
  }
  return send_initial_request(ld, msgid, LDAP_REQ_BIND, dn, ber);
}

}  // namespace
}  // namespace almanac

namespace almanac {

int send_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                   bool empty_credentials, LDAPControl** serverctrls, int* msgidp) noexcept {
  // msgidp is checked before anything changes, the reconnect reset included.
  if (msgidp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  if (reconnect_mode(ld)) reset_bind_connection(ld);
  int version = effective_version(ld);
  // A SASL mechanism needs protocol version 3; with no mechanism the call is a simple bind and any
  // version passes.
  if (mechanism != nullptr && version < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  int msgid = next_message_id(ld);
  if (dn == nullptr) dn = "";

  int cached = legacy_cache_bind(ld, msgid, dn, cred, LDAP_AUTH_SASL);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }
  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  int encoded;
  // No mechanism sends cred as a simple password, empty when cred or its bytes are null; a
  // mechanism sends credentials only when they have bytes, or a zero length with empty_credentials
  // set, and otherwise leaves them out, so a zero-length cred goes as an empty octet string only
  // when empty_credentials is true.
  if (mechanism == nullptr) {
    const char* bytes = cred != nullptr && cred->bv_val != nullptr ? cred->bv_val : "";
    ber_len_t len = cred != nullptr && cred->bv_val != nullptr ? cred->bv_len : 0;
    // Each format leaves the outermost message sequence open for put_controls to close.
    encoded = ber_printf(ber, "{it{isto}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), version,
                         dn, static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE), bytes, len);
  } else if (cred != nullptr && cred->bv_val != nullptr &&
             (cred->bv_len != 0 || empty_credentials)) {
    encoded =
        ber_printf(ber, "{it{ist{so}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), version, dn,
                   static_cast<ber_tag_t>(LDAP_AUTH_SASL), mechanism, cred->bv_val, cred->bv_len);
  } else {
    encoded = ber_printf(ber, "{it{ist{s}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), version, dn,
                         static_cast<ber_tag_t>(LDAP_AUTH_SASL), mechanism);
  }
  if (encoded == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  // On a control failure the element is freed here, and the code returned is the one the handle
  // holds.
  if (put_controls(ld, serverctrls, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return current_error(ld);
  }
  // sent is the message ID or -1 and is stored in *msgidp either way; a failure returns the
  // recorded error.
  int sent = send_initial_request(ld, msgid, LDAP_REQ_BIND, dn, ber);
  *msgidp = sent;
  return sent < 0 ? current_error(ld) : LDAP_SUCCESS;
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism,
                                        const struct berval* cred, LDAPControl** serverctrls,
                                        LDAPControl** /*clientctrls*/, int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return almanac::send_sasl_bind(ld, dn, mechanism, cred, false, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_simple_bind(LDAP* ld, const char* who, const char* passwd) {
  using namespace almanac;
  if (ld == nullptr) return -1;
  // Unlike send_sasl_bind there is no version check: a simple bind is encoded with whatever
  // version is in effect.
  if (reconnect_mode(ld)) reset_bind_connection(ld);
  int msgid = next_message_id(ld);
  if (who == nullptr) who = "";
  if (passwd == nullptr) passwd = "";

  struct berval cred;
  // The length comes from strlen, so the password ends at its first NUL byte; a null who or passwd
  // was made empty first.
  cred.bv_len = static_cast<ber_len_t>(std::strlen(passwd));
  cred.bv_val = const_cast<char*>(passwd);
  int cached = legacy_cache_bind(ld, msgid, who, &cred, LDAP_AUTH_SIMPLE);
  if (cached != 0) return cached;

  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return -1;
  // The password goes as a string under the simple-auth tag, with the message sequence left open
  // for finish_and_send.
  if (ber_printf(ber, "{it{ists}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), effective_version(ld), who,
                 static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE), passwd) == -1) {
    ber_free(ber, 1);
    record_error(ld, LDAP_ENCODING_ERROR);
    return -1;
  }
  return finish_and_send(ld, msgid, who, nullptr, ber);
}

extern "C" int LDAP_CALL ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
  using namespace almanac;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  int msgid = ldap_simple_bind(ld, who, passwd);
  // Errors already recorded by the asynchronous call or by the wait, such as LDAP_TIMEOUT after an
  // abandoned wait, are returned from the handle.
  if (msgid < 0) return current_error(ld);
  LDAPMessage* res = nullptr;
  if (wait_for_sync_result(ld, msgid, &res) == -1) return current_error(ld);
  // The final 1 frees res, so nothing is handed back to the caller.
  return ldap_result2error(ld, res, 1);
}

extern "C" int LDAP_CALL ldap_bind(LDAP* ld, const char* who, const char* cred, int method) {
  if (ld == nullptr) return -1;
  if (method == LDAP_AUTH_SIMPLE) return ldap_simple_bind(ld, who, cred);
  // Only simple binds go through here; any other method records LDAP_AUTH_UNKNOWN and gives -1,
  // not a message ID.
  almanac::record_error(ld, LDAP_AUTH_UNKNOWN);
  return -1;
}

extern "C" int LDAP_CALL ldap_bind_s(LDAP* ld, const char* who, const char* cred, int method) {
  if (method == LDAP_AUTH_SIMPLE) return ldap_simple_bind_s(ld, who, cred);
  // Returns the code itself, as the synchronous calls do, and records it only when there is a
  // handle.
  if (ld != nullptr) almanac::record_error(ld, LDAP_AUTH_UNKNOWN);
  return LDAP_AUTH_UNKNOWN;
}

extern "C" int LDAP_CALL ldap_sasl_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                          const struct berval* cred, LDAPControl** serverctrls,
                                          LDAPControl** clientctrls, struct berval** servercredp) {
  using namespace almanac;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Checked up front, so even a call with no mechanism fails on a version 2 handle.
  if (effective_version(ld) < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  int msgid = 0;
  int rc = ldap_sasl_bind(ld, dn, mechanism, cred, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage* res = nullptr;
  if (wait_for_sync_result(ld, msgid, &res) == -1) return current_error(ld);
  // Parsed with freeit 0 so that res survives for ldap_result2error, which frees it; if parsing
  // fails, res is freed here and the parse code is returned.
  rc = ldap_parse_sasl_bind_result(ld, res, servercredp, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  return ldap_result2error(ld, res, 1);
}
