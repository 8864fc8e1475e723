// The identity of the default connection's last bind, and the rebind step
// that restores it on a recovered connection. A simple bind's password is
// kept only when the application allowed it, in memory only, and is wiped
// when it is replaced, when the option is turned off and at unbind.
#include "session/bound_identity.h"

#include <cstring>

#include "ber/element.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/decode.h"
#include "engine/recovery.h"
#include "engine/sync_wait.h"
#include "operations/bind.h"
#include "sasl/rebind.h"
#include "session/rebind.h"
#include "trace/trace.h"

namespace almanac {
namespace {

// Clears everything the last identity left (the DN, the password after wiping its bytes, the SASL
// repeat flag) and sets the new kind, so no earlier password or DN outlives a change of identity.
void forget_identity(RecoveryState* st, int32_t identity) {
  mem_free(st->bind_dn);
  st->bind_dn = nullptr;
  if (st->password != nullptr) {
    wipe_bytes(st->password, st->password_length);
    mem_free(st->password);
    st->password = nullptr;
  }
  st->password_length = 0;
  st->sasl_repeatable = false;
  st->identity = identity;
}

// The credentials of the simple bind request r (as encoded: message ID,
// then the bind's version, DN and the simple credentials), in an element
// the codec allocated; false when they cannot be read.
bool read_simple_credentials(const OutstandingRequest* r, struct berval* out) {
  // Emptied first, so that on any failure the caller holds no pointer to free or wipe.
  out->bv_val = nullptr;
  out->bv_len = 0;
  BerElement reader;
  // Any bind method other than simple gives false, and the credentials are never read.
  if (seek_bind_method(r->request_ber, &reader) != LDAP_AUTH_SIMPLE) return false;
  return ber_scanf(&reader, "o", out) != LBER_ERROR;
}

}  // namespace

void note_bind_outcome(LDAP* ld, const OutstandingRequest* r, int code) noexcept {
  const ServerConnection* c = r->connection;
  // Only the default connection's own binds count; binds the library makes while rebinding, and
  // binds on other connections, leave the identity as it is.
  if (c == nullptr || c != ld->default_connection || c->rebinding != 0) return;
  // An intermediate SASL step is not an outcome yet, so nothing is changed.
  if (code == LDAP_SASL_BIND_IN_PROGRESS) return;
  HandleLock options(ld, LOCK_OPTIONS);
  RecoveryState* st = ld->recovery;
  // A handle without recovery state has no identity to record.
  if (st == nullptr) return;
  if (code != LDAP_SUCCESS) {
    // The server has made the connection anonymous.
    forget_identity(st, IDENTITY_ANONYMOUS);
    return;
  }
  // Any non-simple bind is taken as SASL, and forget_identity has just left sasl_repeatable false.
  if (c->identity != IDENTITY_SIMPLE) {
    forget_identity(st, IDENTITY_SASL);
    st->bind_dn = c->bound_dn != nullptr ? duplicate_string(c->bound_dn) : nullptr;
    return;
  }
  struct berval cred;
  // Unreadable credentials leave the identity unknown (IDENTITY_BINDING), which
  // identity_restorable reports as "not known".
  if (!read_simple_credentials(r, &cred)) {
    forget_identity(st, IDENTITY_BINDING);
    return;
  }
  // Empty simple credentials are an anonymous bind, so neither a DN nor a password is kept.
  const bool anonymous = cred.bv_len == 0;
  forget_identity(st, anonymous ? IDENTITY_ANONYMOUS : IDENTITY_SIMPLE);
  if (!anonymous) {
    // A null bound DN is stored as an empty string, because restore_identity duplicates bind_dn
    // and sends it.
    st->bind_dn = duplicate_string(c->bound_dn != nullptr ? c->bound_dn : "");
    // Without the DN the bind cannot be repeated, so the identity falls back to unknown.
    if (st->bind_dn == nullptr) st->identity = IDENTITY_BINDING;
    if (st->bind_dn != nullptr && (ld->option_flags & OPTION_KEEP_PASSWORD) != 0) {
      // One extra byte holds the terminating null after the copied credentials.
      st->password = static_cast<char*>(mem_alloc(cred.bv_len + 1));
      if (st->password == nullptr) {
        st->identity = IDENTITY_BINDING;
      } else {
        std::memcpy(st->password, cred.bv_val, cred.bv_len);
        st->password[cred.bv_len] = '\0';
        st->password_length = static_cast<uint32_t>(cred.bv_len);
      }
    }
  }
  // The decoder's copy is the codec's allocation.
  wipe_bytes(cred.bv_val, cred.bv_len);
  // The credentials are wiped before freeing on every path that read them, whether or not a copy
  // was kept.
  ber_memfree(cred.bv_val);
}

bool identity_restorable(LDAP* ld) noexcept {
  const char* why = nullptr;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    const RecoveryState* st = ld->recovery;
    // Missing recovery state counts as an unknown identity.
    const int32_t identity = st != nullptr ? st->identity : IDENTITY_BINDING;
    // An application rebind procedure can restore any identity, and an anonymous one needs no bind
    // at all.
    if (identity == IDENTITY_ANONYMOUS || ld->rebind_fn != nullptr) return true;
    if (identity == IDENTITY_SIMPLE && st->password != nullptr) return true;
    if (identity == IDENTITY_SASL && st->sasl_repeatable) return true;
    // Only the reason is chosen while the lock is held; it is a string literal, so it stays valid
    // when recorded after the lock is released.
    why = identity == IDENTITY_SIMPLE
              ? "the connection was lost; its simple bind cannot be repeated without "
                "LDAP_OPT_X_RECOVERY_KEEP_PASSWORD: bind again"
          : identity == IDENTITY_SASL
              ? "the connection was lost; its SASL bind was not interactive and cannot be "
                "repeated: bind again"
              : "the connection was lost and whom it was bound as is not known: bind again";
  }
  record_error(ld, LDAP_SERVER_DOWN, nullptr, why);
  return false;
}

int restore_identity(LDAP* ld, ServerConnection* c) noexcept {
  int32_t identity;
  char* dn = nullptr;
  struct berval cred = {0, nullptr};
  bool use_rebind_procedure;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    const RecoveryState* st = ld->recovery;
    identity = st != nullptr ? st->identity : IDENTITY_BINDING;
    // The rebind procedure is skipped for anonymous, which identity_restorable accepts without
    // one.
    use_rebind_procedure = ld->rebind_fn != nullptr && identity != IDENTITY_ANONYMOUS;
    // The DN and password are copied under the lock, so the bind below runs with LOCK_OPTIONS
    // released.
    if (!use_rebind_procedure && identity == IDENTITY_SIMPLE && st->password != nullptr) {
      dn = duplicate_string(st->bind_dn);
      cred.bv_val = static_cast<char*>(mem_alloc(st->password_length + 1u));
      if (dn == nullptr || cred.bv_val == nullptr) {
        mem_free(dn);
        mem_free(cred.bv_val);
        return record_error(ld, LDAP_NO_MEMORY);
      }
      std::memcpy(cred.bv_val, st->password, st->password_length);
      cred.bv_val[st->password_length] = '\0';
      cred.bv_len = st->password_length;
    }
  }
  // An anonymous connection needs no bind; success is recorded and nothing is sent.
  if (identity == IDENTITY_ANONYMOUS) return record_error(ld, LDAP_SUCCESS);
  int rc;
  if (use_rebind_procedure) {
    if (tracing(ld)) trace_event(ld, "recovery: binding through the application's rebind procedure");
    rc = bind_new_connection(ld, c);
  } else if (identity == IDENTITY_SASL) {
    if (tracing(ld)) trace_event(ld, "recovery: running the last interactive SASL bind again");
    rc = rebind_with_sasl(ld);
  } else if (cred.bv_val != nullptr) {
    if (tracing(ld)) trace_event(ld, "recovery: repeating the simple bind as \"%s\"", dn);
    int msgid = 0;
    // A null mechanism with the copied password as credentials.
    rc = send_sasl_bind(ld, dn, nullptr, &cred, true, nullptr, &msgid);
    if (rc == LDAP_SUCCESS) {
      LDAPMessage* res = nullptr;
      // -1 from the wait means the error is already recorded; otherwise ldap_result2error reads
      // the result's code and frees the result (freeit 1).
      rc = wait_for_setup_step(ld, msgid, &res) == -1 ? current_error(ld)
                                                       : ldap_result2error(ld, res, 1);
    }
    // The password copy is wiped here, before the free below.
    wipe_bytes(cred.bv_val, cred.bv_len);
  } else {
    // identity_restorable said no; nothing is sent.
    rc = record_error(ld, LDAP_SERVER_DOWN);
  }
  // Both are null on every path except the simple bind's, so these frees cover all branches.
  mem_free(cred.bv_val);
  mem_free(dn);
  return rc;
}

}  // namespace almanac
