// Interactive SASL binds on the library's own mechanisms, where Cyrus SASL
// is not available: the mechanism is chosen from the caller's list (or the
// server's root DSE) against the handle's security properties, its
// questions go to the application's interaction procedure (the records and
// identifiers of <sasl/sasl.h>, Cyrus's layout), and it runs over as many
// bind rounds as it needs. SCRAM checks the server's signature: a server
// that cannot prove it knew the password fails the bind with
// LDAP_LOCAL_ERROR, and nothing further is sent. None of these mechanisms
// puts a security layer under the connection; over TLS, PLAIN is
// acceptable and EXTERNAL stands for the certificate presented.
#include <sasl/sasl.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/connection.h"
#include "engine/request.h"
#include "sasl/bind_steps.h"
#include "sasl/interactive_bind.h"
#include "sasl/native/mechanisms.h"
#include "sasl/native/scram.h"
#include "sasl/secprops.h"
#include "sasl/settings.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

using native_sasl::Mechanism;
using native_sasl::ScramClient;
using native_sasl::ScramResult;

static_assert(kSecNoPlain == SASL_SEC_NOPLAINTEXT && kSecNoActive == SASL_SEC_NOACTIVE &&
              kSecNoDictionary == SASL_SEC_NODICTIONARY &&
              kSecForwardSecrecy == SASL_SEC_FORWARD_SECRECY &&
              kSecNoAnonymous == SASL_SEC_NOANONYMOUS &&
              kSecPassCredentials == SASL_SEC_PASS_CREDENTIALS);

// The answers a bind holds while it runs (copies: the application's
// memory may change once its procedure returns). The password is wiped.
struct Answers {
  char* mechanisms = nullptr;  // from the root DSE, when the caller gave none
  char* authcid = nullptr;
  char* authzid = nullptr;
  char* password = nullptr;
  size_t password_len = 0;
  ~Answers() {
    mem_free(mechanisms);
    mem_free(authcid);
    mem_free(authzid);
    if (password != nullptr) SecureZeroMemory(password, password_len);
    mem_free(password);
  }
};

// The questions of a mechanism: the authorisation identity (which may
// stay empty) and, for the password mechanisms, the name and password.
int ask(LDAP* ld, const InteractiveBind& how, Mechanism m, Answers* a) {
  sasl_interact_t prompts[4];
  std::memset(prompts, 0, sizeof prompts);
  int n = 0;
  if (m != Mechanism::kExternal) {
    prompts[n].id = SASL_CB_AUTHNAME;
    prompts[n++].prompt = "Please enter your authentication name";
    prompts[n].id = SASL_CB_PASS;
    prompts[n++].prompt = "Please enter your password";
  }
  prompts[n].id = SASL_CB_USER;
  prompts[n++].prompt = "Please enter your authorization name";
  prompts[n].id = SASL_CB_LIST_END;
  if (how.proc == nullptr) {
    if (m == Mechanism::kExternal) return LDAP_SUCCESS;
    return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                        "the SASL mechanism needs answers and no interaction procedure was given");
  }
  int rc = how.proc(ld, how.flags, how.defaults, prompts);
  if (rc != LDAP_SUCCESS) return record_error(ld, rc);
  for (sasl_interact_t* p = prompts; p->id != SASL_CB_LIST_END; ++p) {
    if (p->result == nullptr) {
      if (p->id == SASL_CB_USER) continue;
      return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                          p->id == SASL_CB_PASS
                              ? "the interaction procedure gave no password"
                              : "the interaction procedure gave no authentication name");
    }
    const char* value = static_cast<const char*>(p->result);
    char* copy = duplicate_bytes(value, p->len);
    if (copy == nullptr) return record_error(ld, LDAP_NO_MEMORY);
    if (p->id == SASL_CB_AUTHNAME) {
      a->authcid = copy;
    } else if (p->id == SASL_CB_PASS) {
      a->password = copy;
      a->password_len = p->len;
    } else {
      a->authzid = copy;
    }
  }
  return LDAP_SUCCESS;
}

// What the choice needs of the handle and its default connection.
int prepare(LDAP* ld, native_sasl::ChoiceContext* c) {
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if (!effective_security_properties(ld, kDefaultSecurityProperties, &c->props))
      return record_error(ld, LDAP_PARAM_ERROR);
    c->external_ssf = ld->sasl != nullptr ? ld->sasl->ssf_external : 0;
  }
  HandleLock connections(ld, LOCK_CONNECTIONS);
  if (ld->default_connection == nullptr && open_default_connection(ld) != 0)
    return current_error(ld);
  ServerConnection* conn = ld->default_connection;
  if (conn->status == CONNECTION_LOST) return record_error(ld, LDAP_SERVER_DOWN);
  unsigned tls_ssf = 0;
  char* subject = nullptr;
  bool no_memory = false;
  if (tls_session_for_sasl(conn->sockbuf, &tls_ssf, &subject, &no_memory)) {
    // A strength the application asserts stands for what protects the
    // connection outside our knowledge; else TLS's.
    if (c->external_ssf == 0) c->external_ssf = tls_ssf;
    c->have_external_identity = subject != nullptr;
  }
  mem_free(subject);
  if (no_memory) return record_error(ld, LDAP_NO_MEMORY);
  return LDAP_SUCCESS;
}

int scram_failure(LDAP* ld, ScramResult r, const char* mechanism) {
  char text[160];
  switch (r) {
    case ScramResult::kNoMemory:
      return record_error(ld, LDAP_NO_MEMORY);
    case ScramResult::kBadChallenge:
      std::snprintf(text, sizeof text, "%s: the server's challenge is malformed", mechanism);
      break;
    case ScramResult::kCryptoFailed:
      std::snprintf(text, sizeof text, "%s: the system's cryptography failed", mechanism);
      break;
    default:
      std::snprintf(text, sizeof text,
                    "%s: the server could not prove that it knows the password", mechanism);
      break;
  }
  return record_error(ld, LDAP_LOCAL_ERROR, nullptr, text);
}

// The PLAIN message: authzid NUL authcid NUL password, as a new block.
char* plain_message(const Answers& a, size_t* size) {
  const size_t z = a.authzid != nullptr ? std::strlen(a.authzid) : 0;
  const size_t c = std::strlen(a.authcid);
  *size = z + 1 + c + 1 + a.password_len;
  auto* m = static_cast<char*>(mem_alloc(*size));
  if (m == nullptr) return nullptr;
  if (z > 0) std::memcpy(m, a.authzid, z);
  m[z] = '\0';
  std::memcpy(m + z + 1, a.authcid, c);
  m[z + 1 + c] = '\0';
  std::memcpy(m + z + c + 2, a.password, a.password_len);
  return m;
}

// Runs the chosen mechanism over the bind rounds.
int exchange(LDAP* ld, const InteractiveBind& how, Mechanism m, const Answers& a,
             LDAPControl*** response_controls) {
  const char* name = native_sasl::mechanism_name(m);
  if (m == Mechanism::kExternal || m == Mechanism::kPlain) {
    size_t size = 0;
    char* message = nullptr;
    if (m == Mechanism::kPlain) {
      message = plain_message(a, &size);
      if (message == nullptr) return record_error(ld, LDAP_NO_MEMORY);
    } else if (a.authzid != nullptr) {
      message = duplicate_string(a.authzid);
      if (message == nullptr) return record_error(ld, LDAP_NO_MEMORY);
      size = std::strlen(message);
    }
    // EXTERNAL without an authorisation identity sends empty credentials.
    char empty[1] = {'\0'};
    struct berval cred = {static_cast<ber_len_t>(size), message != nullptr ? message : empty};
    struct berval* server_cred = nullptr;
    int rc = bind_round(ld, how.dn, name, &cred, how.serverctrls, &server_cred, response_controls);
    if (message != nullptr) SecureZeroMemory(message, size);
    mem_free(message);
    ber_bvfree(server_cred);
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
      abandon_exchange(ld, LDAP_LOCAL_ERROR);
      return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                          "the server asked for more after a single-message mechanism");
    }
    return rc;
  }
  ScramClient scram(m == Mechanism::kScramSha1 ? native_sasl::HashKind::kSha1
                                               : native_sasl::HashKind::kSha256);
  const char* out = nullptr;
  size_t out_size = 0;
  ScramResult r = scram.start(a.authcid, a.authzid, &out, &out_size);
  if (r != ScramResult::kOk) return scram_failure(ld, r, name);
  struct berval cred = {static_cast<ber_len_t>(out_size), const_cast<char*>(out)};
  struct berval* server_cred = nullptr;
  int rc = bind_round(ld, how.dn, name, &cred, how.serverctrls, &server_cred, response_controls);
  if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
    ber_bvfree(server_cred);
    if (rc == LDAP_SUCCESS) {
      // Success before any proof: the server proved nothing.
      return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                          "the server ended the SASL exchange before the mechanism was complete");
    }
    return rc;
  }
  r = server_cred != nullptr ? scram.answer(server_cred->bv_val, server_cred->bv_len, a.password,
                                            a.password_len, &out, &out_size)
                             : ScramResult::kBadChallenge;
  ber_bvfree(server_cred);
  server_cred = nullptr;
  if (r != ScramResult::kOk) {
    scram_failure(ld, r, name);
    abandon_exchange(ld, current_error(ld));
    return current_error(ld);
  }
  cred = {static_cast<ber_len_t>(out_size), const_cast<char*>(out)};
  rc = bind_round(ld, how.dn, name, &cred, how.serverctrls, &server_cred, response_controls);
  if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
    ber_bvfree(server_cred);
    return rc;
  }
  // The server's final message: its signature, whether it comes with the
  // success or in a last challenge.
  r = scram.finish(server_cred != nullptr ? server_cred->bv_val : nullptr,
                   server_cred != nullptr ? server_cred->bv_len : 0);
  ber_bvfree(server_cred);
  server_cred = nullptr;
  if (r != ScramResult::kOk) {
    scram_failure(ld, r, name);
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) abandon_exchange(ld, current_error(ld));
    return current_error(ld);
  }
  if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
    struct berval none = {0, nullptr};
    rc = bind_round(ld, how.dn, name, &none, how.serverctrls, &server_cred, response_controls);
    ber_bvfree(server_cred);
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
      abandon_exchange(ld, LDAP_LOCAL_ERROR);
      return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                          "the server asked for more after the SCRAM exchange was complete");
    }
  }
  return rc;
}

// Records what the bind negotiated for the read-only options and how it
// was made, for rebinding referral connections.
int record_bind(LDAP* ld, const InteractiveBind& how, Mechanism m, Answers* a) {
  if (how.rebind) return LDAP_SUCCESS;
  char* mechanism = duplicate_string(native_sasl::mechanism_name(m));
  char* dn = how.dn != nullptr ? duplicate_string(how.dn) : nullptr;
  if (mechanism == nullptr || (how.dn != nullptr && dn == nullptr)) {
    mem_free(mechanism);
    mem_free(dn);
    return record_error(ld, LDAP_NO_MEMORY);
  }
  HandleLock options(ld, LOCK_OPTIONS);
  SaslSettings* s = sasl_settings(ld);
  if (s == nullptr) {
    mem_free(mechanism);
    mem_free(dn);
    return LDAP_NO_MEMORY;
  }
  mem_free(s->mechanism);
  s->mechanism = mechanism;
  mem_free(s->authcid);
  s->authcid = a->authcid;
  a->authcid = nullptr;
  mem_free(s->authzid);
  s->authzid = a->authzid;
  a->authzid = nullptr;
  mem_free(s->bind_dn);
  s->bind_dn = dn;
  s->flags = how.flags;
  s->interact = how.proc;
  s->interact_defaults = how.defaults;
  s->bound = true;
  s->ssf = 0;
  return LDAP_SUCCESS;
}

}  // namespace

int run_interactive_bind(LDAP* ld, const InteractiveBind& how,
                         LDAPControl*** response_controls) noexcept {
  if (effective_version(ld) < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  Answers answers;
  const char* list = how.mechanisms;
  if (list == nullptr || *list == '\0') {
    int rc = server_mechanisms(ld, &answers.mechanisms);
    if (rc != LDAP_SUCCESS) return rc;
    list = answers.mechanisms;
  }
  native_sasl::ChoiceContext context{};
  char why[256];
  if (!native_sasl::names_built_in(list)) {
    // Nothing to try: no connection is made for it.
    (void)native_sasl::choose_mechanism(list, context, why, sizeof why);
    return record_error(ld, LDAP_AUTH_UNKNOWN, nullptr, why);
  }
  int rc = prepare(ld, &context);
  if (rc != LDAP_SUCCESS) return rc;
  const Mechanism m = native_sasl::choose_mechanism(list, context, why, sizeof why);
  if (m == Mechanism::kNone) {
    if (tracing(ld)) trace_event(ld, "SASL: %s", why);
    return record_error(ld, LDAP_AUTH_UNKNOWN, nullptr, why);
  }
  if (tracing(ld)) {
    trace_event(ld, "SASL: mechanism %s chosen from \"%s\"", native_sasl::mechanism_name(m), list);
  }
  rc = ask(ld, how, m, &answers);
  if (rc != LDAP_SUCCESS) return rc;
  rc = exchange(ld, how, m, answers, response_controls);
  if (rc != LDAP_SUCCESS) return rc;
  if (tracing(ld)) trace_event(ld, "SASL bind with %s done", native_sasl::mechanism_name(m));
  rc = record_bind(ld, how, m, &answers);
  if (rc != LDAP_SUCCESS) return rc;
  return record_error(ld, LDAP_SUCCESS);
}

}  // namespace almanac
