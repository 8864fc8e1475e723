// Interactive SASL binds: a mechanism from Cyrus SASL run over as many
// bind rounds as it needs. The mechanism is chosen from the caller's list
// or from what the server's root DSE offers; when one chosen from several
// cannot even start on our side (no Kerberos ticket, an answer the
// application cannot give), Cyrus chooses again from the rest. The answers
// a mechanism needs come from the application's interaction procedure,
// never from a prompt of our own; a security layer it negotiates is put
// under the connection.
#include "core/error_state.h"
#include "ldap.h"
#include "sasl/interactive_bind.h"

#ifdef ALMANAC_HAVE_SASL

#include <sasl/sasl.h>

#include <cstdio>
#include <cstring>

#include "ber/stream_layer.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/classic_io.h"
#include "engine/recovery.h"
#include "engine/request.h"
#include "engine/sync_wait.h"
#include "operations/bind.h"
#include "platform/socket.h"
#include "sasl/bind_steps.h"
#include "sasl/cyrus.h"
#include "sasl/interactive_bind.h"
#include "sasl/mechanism_list.h"
#include "sasl/secprops.h"
#include "sasl/security_layer.h"
#include "sasl/settings.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

static_assert(kSecNoPlain == SASL_SEC_NOPLAINTEXT && kSecNoActive == SASL_SEC_NOACTIVE &&
              kSecNoDictionary == SASL_SEC_NODICTIONARY &&
              kSecForwardSecrecy == SASL_SEC_FORWARD_SECRECY &&
              kSecNoAnonymous == SASL_SEC_NOANONYMOUS &&
              kSecPassCredentials == SASL_SEC_PASS_CREDENTIALS);

// Every answer a mechanism may need is listed without a function, which
// makes Cyrus ask for it through an interaction (SASL_INTERACT) instead of
// looking for it on its own (in the environment, for example).
sasl_callback_t kAskForEverything[] = {
    {SASL_CB_USER, nullptr, nullptr},       {SASL_CB_AUTHNAME, nullptr, nullptr},
    {SASL_CB_PASS, nullptr, nullptr},       {SASL_CB_GETREALM, nullptr, nullptr},
    {SASL_CB_ECHOPROMPT, nullptr, nullptr}, {SASL_CB_NOECHOPROMPT, nullptr, nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr},
};

// Security flags when the application has set none: no mechanism that
// sends the password in the clear, and no anonymous one.

// How strong a local socket counts for the mechanisms: nobody but the
// kernel sits between the two ends, so no layer is needed on top.
constexpr sasl_ssf_t kLocalSocketSsf = 256;

// A mechanism that keeps asking although every prompt was answered would
// otherwise loop for ever.
constexpr int kMaxInteractions = 16;

// The strings a bind owns while it runs.
struct BindScratch {
  sasl_conn_t* conn = nullptr;
  char* mechanisms = nullptr;  // from the root DSE, when the caller gave none
  char* host = nullptr;
  char* authzid = nullptr;  // the answer given for SASL_CB_USER
  bool local = false;       // the connection is a local socket
  bool tls = false;         // the connection runs over TLS
  unsigned tls_ssf = 0;     // then: the session's strength
  char* tls_subject = nullptr;  // and the subject of our certificate, if any
  char* realm = nullptr;  // the handle's realm, offered to realm prompts
  // The interaction left a needed answer out: the application cannot give
  // it, which another mechanism may not need.
  bool unanswered = false;
  // The handle's settings for this bind: the channel binding type
  // (LDAP_OPT_X_SASL_CBINDING) and whether the host name is looked up.
  int cbinding_type = LDAP_OPT_X_SASL_CBINDING_NONE;
  bool canonicalize = false;
  // The channel binding the mechanisms get (binding.data points into
  // binding_data), or why there is none.
  sasl_channel_binding_t binding{};
  unsigned char binding_data[32 + kMaxChannelBinding];
  bool has_binding = false;
  const char* no_binding = "no channel binding type is set (LDAP_OPT_X_SASL_CBINDING)";
  char* offer = nullptr;  // the part of the candidates offered to Cyrus, when not all
  ~BindScratch() {
    mem_free(offer);
    mem_free(realm);
    if (conn != nullptr) sasl_dispose(&conn);
    mem_free(mechanisms);
    mem_free(host);
    mem_free(authzid);
    mem_free(tls_subject);
  }
};

int sasl_failure(LDAP* ld, sasl_conn_t* conn, int sasl_rc) {
  const char* text =
      conn != nullptr ? sasl_errdetail(conn) : sasl_errstring(sasl_rc, nullptr, nullptr);
  return record_error(ld, ldap_code_for_sasl(sasl_rc), nullptr, text);
}

// The default connection, opened now if there is none, and what the
// mechanisms need to know of it: the host it reaches as they know it,
// whether it is a local socket, and its TLS session, if any.
int prepare_connection(LDAP* ld, ServerConnection** conn, BindScratch* scratch) {
  HandleLock connections(ld, LOCK_CONNECTIONS);
  if (ld->default_connection == nullptr && open_default_connection(ld) != 0)
    return current_error(ld);
  ServerConnection* c = ld->default_connection;
  if (c->status == CONNECTION_LOST) return record_error(ld, LDAP_SERVER_DOWN);
  const char* list = c->server != nullptr ? c->server->host : nullptr;
  scratch->local = is_local_socket_path(list);
  if (scratch->local) {
    scratch->host = duplicate_string("localhost");
  } else {
    // The first host of the list: ports and brackets are not part of it.
    char* first = nullptr;
    int port = 0;
    ldap_x_hostlist_status* status = nullptr;
    int rc = ldap_x_hostlist_first(list, LDAP_PORT, &first, &port, &status);
    ldap_x_hostlist_statusfree(status);
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
    scratch->host = first;
  }
  if (scratch->host == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  bool no_memory = false;
  scratch->tls =
      tls_session_for_sasl(c->sockbuf, &scratch->tls_ssf, &scratch->tls_subject, &no_memory);
  if (no_memory) return record_error(ld, LDAP_NO_MEMORY);
  if (scratch->canonicalize && !scratch->local) {
    // The name the server's address maps to; the host as given when the
    // address has none.
    char name[256];
    if (platform::peer_host_name(c->descriptor, name, sizeof name)) {
      char* copy = duplicate_string(name);
      if (copy == nullptr) return record_error(ld, LDAP_NO_MEMORY);
      mem_free(scratch->host);
      scratch->host = copy;
    }
  }
  if (scratch->cbinding_type != LDAP_OPT_X_SASL_CBINDING_NONE) {
    // The channel bindings are the type's name, a colon and the TLS data
    // (RFC 5056, 5929), "tls-server-end-point:<hash>" for instance.
    const char* prefix = scratch->cbinding_type == LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE
                             ? "tls-unique:"
                             : "tls-server-end-point:";
    const size_t prefix_len = std::strlen(prefix);
    std::memcpy(scratch->binding_data, prefix, prefix_len);
    size_t len = 0;
    if (tls_channel_binding(c->sockbuf, scratch->cbinding_type,
                            scratch->binding_data + prefix_len, &len, &scratch->no_binding)) {
      len += prefix_len;
      // The name both ends give Cyrus, which SCRAM sends and checks (p=...):
      // slapd names the binding "ldap" whatever its type, and refuses
      // another name ("Unsupported channel bindings type ... Expected:
      // ldap"). The type is in the data.
      scratch->binding.name = "ldap";
      scratch->binding.critical = 0;
      scratch->binding.len = len;
      scratch->binding.data = scratch->binding_data;
      scratch->has_binding = true;
    }
  }
  if (tracing(ld)) {
    const char* type = !scratch->has_binding ? "none: "
                       : scratch->cbinding_type == LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE
                           ? "tls-unique"
                           : "tls-server-end-point";
    trace_event(ld, "SASL: service host %s%s, channel binding %s%s", scratch->host,
                scratch->canonicalize ? " (looked up)" : "", type,
                scratch->has_binding ? "" : scratch->no_binding);
  }
  *conn = c;
  return LDAP_SUCCESS;
}

int apply_security_properties(LDAP* ld, sasl_conn_t* conn, const BindScratch& scratch) {
  SecurityProperties props;
  unsigned asserted_ssf = 0;
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if (!effective_security_properties(ld, kDefaultSecurityProperties, &props))
      return record_error(ld, LDAP_PARAM_ERROR);
    if (ld->sasl != nullptr) asserted_ssf = ld->sasl->ssf_external;
  }
  sasl_security_properties_t sp;
  std::memset(&sp, 0, sizeof sp);
  sp.min_ssf = props.min_ssf;
  sp.max_ssf = props.max_ssf;
  sp.maxbufsize = props.max_buffer;
  sp.security_flags = props.flags;
  int rc = sasl_setprop(conn, SASL_SEC_PROPS, &sp);
  if (rc != SASL_OK) return sasl_failure(ld, conn, rc);
  // What lies under the bind already protects it, and may name us: the
  // mechanisms count that strength towards minssf (so PLAIN becomes
  // acceptable over TLS), and EXTERNAL stands for that identity.
  sasl_ssf_t external_ssf = 0;
  const char* external_identity = nullptr;
  char peercred[96];
  if (scratch.local) {
    // Over a local socket the server knows us by our user and group.
    unsigned long uid = 0;
    unsigned long gid = 0;
    if (platform::local_peer_identity(&uid, &gid)) {
      std::snprintf(peercred, sizeof peercred,
                    "gidNumber=%lu+uidNumber=%lu,cn=peercred,cn=external,cn=auth", gid, uid);
      external_ssf = kLocalSocketSsf;
      external_identity = peercred;
    }
  } else if (scratch.tls) {
    // Over TLS it knows us by the certificate we presented, if any.
    external_ssf = scratch.tls_ssf;
    external_identity = scratch.tls_subject;
  }
  // A strength the application asserts (LDAP_OPT_X_SASL_SSF_EXTERNAL)
  // stands for what protects the connection outside our knowledge.
  if (asserted_ssf > 0) external_ssf = asserted_ssf;
  if (external_ssf > 0) {
    rc = sasl_setprop(conn, SASL_SSF_EXTERNAL, &external_ssf);
    if (rc == SASL_OK && external_identity != nullptr)
      rc = sasl_setprop(conn, SASL_AUTH_EXTERNAL, external_identity);
    if (rc != SASL_OK) return sasl_failure(ld, conn, rc);
  }
  return LDAP_SUCCESS;
}

// A new Cyrus connection for the bind, with the handle's security
// properties.
int open_sasl_conn(LDAP* ld, BindScratch* scratch) {
  int rc = sasl_client_new("ldap", scratch->host, nullptr, nullptr, kAskForEverything, 0,
                           &scratch->conn);
  if (rc != SASL_OK) return sasl_failure(ld, scratch->conn, rc);
  if (scratch->has_binding) {
    // Cyrus keeps the pointer: the data lives in the scratch, which
    // outlasts the exchange.
    rc = sasl_setprop(scratch->conn, SASL_CHANNEL_BINDING, &scratch->binding);
    if (rc != SASL_OK) return sasl_failure(ld, scratch->conn, rc);
  }
  return apply_security_properties(ld, scratch->conn, *scratch);
}

// Hands the prompts to the application's procedure and checks that every
// needed answer came back. The authorisation identity may stay empty.
int interact(LDAP* ld, unsigned flags, LDAP_SASL_INTERACT_PROC* proc, void* defaults,
             sasl_interact_t* prompts, BindScratch* scratch) {
  bool only_optional = true;
  for (sasl_interact_t* p = prompts; p->id != SASL_CB_LIST_END; ++p) {
    if (p->id != SASL_CB_USER) only_optional = false;
  }
  if (proc == nullptr && !only_optional) {
    scratch->unanswered = true;
    return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                        "the SASL mechanism needs answers and no interaction procedure was given");
  }
  if (proc != nullptr) {
    // A realm set on the handle is the default answer to realm prompts.
    // It stays with the bind: an answer may point at it.
    if (scratch->realm == nullptr) {
      HandleLock options(ld, LOCK_OPTIONS);
      if (ld->sasl != nullptr && ld->sasl->realm != nullptr) {
        scratch->realm = duplicate_string(ld->sasl->realm);
        if (scratch->realm == nullptr) return record_error(ld, LDAP_NO_MEMORY);
      }
    }
    for (sasl_interact_t* p = prompts; scratch->realm != nullptr && p->id != SASL_CB_LIST_END; ++p) {
      if (p->id == SASL_CB_GETREALM && (p->defresult == nullptr || p->defresult[0] == '\0'))
        p->defresult = scratch->realm;
    }
    int rc = proc(ld, flags, defaults, prompts);
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
  }
  for (sasl_interact_t* p = prompts; p->id != SASL_CB_LIST_END; ++p) {
    if (p->result == nullptr) {
      if (p->id != SASL_CB_USER) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the interaction procedure gave no answer to the SASL prompt \"%s\"",
                      p->prompt != nullptr ? p->prompt : "");
        scratch->unanswered = true;
        return record_error(ld, LDAP_LOCAL_ERROR, nullptr, text);
      }
      p->result = "";
      p->len = 0;
    }
    if (p->id == SASL_CB_USER && p->len > 0) {
      mem_free(scratch->authzid);
      scratch->authzid = duplicate_bytes(static_cast<const char*>(p->result), p->len);
      if (scratch->authzid == nullptr) return record_error(ld, LDAP_NO_MEMORY);
    }
  }
  return LDAP_SUCCESS;
}

// Puts the security layer, if any, under the connection and, unless this
// binds a referral connection, records what the bind negotiated for the
// read-only options and how it was made, for rebinding referral
// connections.
int finish_bind(LDAP* ld, ServerConnection* c, const char* mechanism, const InteractiveBind& how,
                BindScratch* scratch) {
  const void* value = nullptr;
  sasl_ssf_t ssf = 0;
  if (sasl_getprop(scratch->conn, SASL_SSF, &value) == SASL_OK && value != nullptr) {
    ssf = *static_cast<const sasl_ssf_t*>(value);
  }
  if (tracing(ld)) {
    trace_event(ld, "SASL bind with %s done: security layer strength %u%s", mechanism,
                static_cast<unsigned>(ssf), ssf == 0 ? " (no layer)" : "");
  }
  const char* username = nullptr;
  if (sasl_getprop(scratch->conn, SASL_USERNAME, &value) == SASL_OK)
    username = static_cast<const char*>(value);
  char* mech_copy = duplicate_string(mechanism);
  char* user_copy = username != nullptr ? duplicate_string(username) : nullptr;
  char* dn_copy = how.dn != nullptr ? duplicate_string(how.dn) : nullptr;
  // Whichever of the copies is not handed over below is freed on return.
  struct Copies {
    char*& mech;
    char*& user;
    char*& dn;
    ~Copies() {
      mem_free(mech);
      mem_free(user);
      mem_free(dn);
    }
  } copies{mech_copy, user_copy, dn_copy};
  if (mech_copy == nullptr || (username != nullptr && user_copy == nullptr) ||
      (how.dn != nullptr && dn_copy == nullptr)) {
    return record_error(ld, LDAP_NO_MEMORY);
  }
  bool earlier_layer = false;
  if (ssf == 0) {
    // A bind without a layer leaves the one an earlier bind put in place
    // (the server keeps it too), and the strength reported stays its.
    HandleLock connections(ld, LOCK_CONNECTIONS);
    earlier_layer = ld->default_connection == c &&
                    ber::find_layer(c->sockbuf, ber::kLayerSasl) != nullptr;
  } else {
    HandleLock connections(ld, LOCK_CONNECTIONS);
    if (ld->default_connection != c || c->status == CONNECTION_LOST) {
      return record_error(ld, LDAP_SERVER_DOWN);
    }
    if (!install_sasl_layer(c->sockbuf, scratch->conn)) {
      // The server now expects protected traffic that we cannot produce:
      // the connection is of no further use.
      HandleLock requests(ld, LOCK_REQUESTS);
      mark_connection_lost(ld, c->sockbuf);
      return record_error(ld, LDAP_NO_MEMORY);
    }
    scratch->conn = nullptr;  // the layer owns it now
  }
  if (how.rebind) return LDAP_SUCCESS;
  HandleLock options(ld, LOCK_OPTIONS);
  SaslSettings* s = sasl_settings(ld);
  if (s == nullptr) return LDAP_NO_MEMORY;
  mem_free(s->mechanism);
  s->mechanism = mech_copy;
  mech_copy = nullptr;
  mem_free(s->authcid);
  s->authcid = user_copy;
  user_copy = nullptr;
  mem_free(s->authzid);
  s->authzid = scratch->authzid;
  scratch->authzid = nullptr;
  mem_free(s->bind_dn);
  s->bind_dn = dn_copy;
  dn_copy = nullptr;
  s->flags = how.flags;
  s->interact = how.proc;
  s->interact_defaults = how.defaults;
  s->bound = true;
  note_repeatable_sasl_bind(ld);
  if (!earlier_layer) s->ssf = static_cast<unsigned>(ssf);
  return LDAP_SUCCESS;
}

// DIGEST-MD5 is a server-first mechanism, but Cyrus's client, when it has
// met the same server and user before in this process, tries to resume
// that session with a first message of its own that repeats the earlier
// session's protection, whatever the security properties now ask. When the
// server does not resume (slapd does not by default) the mechanism falls
// back to a full exchange yet keeps the earlier cipher: an integrity-only
// layer chosen then is encrypted on our side and refused by the server
// ("CMAC doesn't match"). Started from the server's challenge instead, the
// mechanism always runs the full exchange with the protection asked for.
constexpr const char* kDigestMd5 = "DIGEST-MD5";

// Whether a mechanism list names DIGEST-MD5 alone (spaces around it
// allowed; names are compared without regard to case).
bool is_digest_md5(const char* list) {
  if (list == nullptr) return false;
  while (*list == ' ') ++list;
  size_t n = std::strlen(kDigestMd5);
  for (size_t i = 0; i < n; ++i) {
    char c = list[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kDigestMd5[i]) return false;
  }
  list += n;
  while (*list == ' ') ++list;
  return *list == '\0';
}

// Whether the n bytes at name are a mechanism name's channel-binding form
// ("SCRAM-SHA-256-PLUS"; letter case aside).
bool is_plus_name(const char* name, size_t n) {
  constexpr const char* kPlus = "-PLUS";
  if (n <= 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char c = name[n - 5 + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPlus[i]) return false;
  }
  return true;
}

// The names of a space-separated list that are (plus) or are not (!plus)
// -PLUS forms, joined by single spaces, as a new string ("" for none);
// null when memory runs out. *any_plus tells whether the list has a -PLUS
// name at all.
char* names_of_kind(const char* list, bool plus, bool* any_plus) {
  *any_plus = false;
  size_t total = std::strlen(list);
  char* out = static_cast<char*>(mem_alloc(total + 1));
  if (out == nullptr) return nullptr;
  char* p = out;
  while (*list != '\0') {
    while (*list == ' ') ++list;
    const char* start = list;
    while (*list != '\0' && *list != ' ') ++list;
    size_t n = static_cast<size_t>(list - start);
    if (n == 0) continue;
    bool is_plus = is_plus_name(start, n);
    if (is_plus) *any_plus = true;
    if (is_plus != plus) continue;
    if (p != out) *p++ = ' ';
    std::memcpy(p, start, n);
    p += n;
  }
  *p = '\0';
  return out;
}

// A mechanism frees the prompt array it asked with when it is called again,
// and nothing else frees it: a bind that stops at an interaction (the
// procedure refused, or left an answer out) would leave the array behind.
// So the prompts go back to the mechanism, every answer blank, until it
// asks no more; what it makes of them is never sent.
template <typename CallAgain>
void hand_back_prompts(sasl_interact_t** prompts, CallAgain call_again) {
  for (int i = 0; *prompts != nullptr && i < kMaxInteractions; ++i) {
    for (sasl_interact_t* p = *prompts; p->id != SASL_CB_LIST_END; ++p) {
      p->result = "";
      p->len = 0;
    }
    if (call_again() != SASL_INTERACT) break;
  }
}

// sasl_client_start, answering the mechanism's questions. With
// first_message false the mechanism sends nothing before the server's
// first challenge. Nothing has gone to the server yet, so a failure of the
// mechanism itself, or an answer the application could not give, leaves
// *may_fall_back set: another mechanism may still work. Running out of
// mechanisms or of memory, or a procedure that refuses, does not.
int start_mechanism(LDAP* ld, const char* mechanisms, bool first_message, unsigned flags,
                    LDAP_SASL_INTERACT_PROC* proc, void* defaults, BindScratch* scratch,
                    const char** out, unsigned* out_len, const char** mechanism, int* state,
                    bool* may_fall_back) {
  sasl_interact_t* prompts = nullptr;
  *out = nullptr;
  *out_len = 0;
  int asked = 0;
  auto start = [&] {
    return sasl_client_start(scratch->conn, mechanisms, &prompts, first_message ? out : nullptr,
                             first_message ? out_len : nullptr, mechanism);
  };
  for (;;) {
    *state = start();
    if (*state != SASL_INTERACT) break;
    int rc = ++asked > kMaxInteractions ? sasl_failure(ld, scratch->conn, SASL_BADPROT)
                                        : interact(ld, flags, proc, defaults, prompts, scratch);
    if (rc != LDAP_SUCCESS) {
      hand_back_prompts(&prompts, start);
      *may_fall_back = scratch->unanswered;
      return rc;
    }
  }
  if (*state != SASL_OK && *state != SASL_CONTINUE) {
    *may_fall_back = *state != SASL_NOMECH && *state != SASL_NOMEM;
    int rc = sasl_failure(ld, scratch->conn, *state);
    if (tracing(ld)) trace_event(ld, "SASL: no mechanism of \"%s\" could start", mechanisms);
    return rc;
  }
  if (*out == nullptr) *out_len = 0;
  if (tracing(ld)) {
    trace_event(ld, "SASL: mechanism %s chosen from \"%s\", %s",
                *mechanism != nullptr ? *mechanism : "?", mechanisms,
                first_message ? "the client speaks first" : "the server speaks first");
  }
  return LDAP_SUCCESS;
}

// The exchange itself: the mechanism's first message, then one round per
// challenge until the server's final answer, which the mechanism checks.
// *in_progress tells whether the server is left waiting for a next round.
// *may_fall_back tells whether the failure was ours alone, before the
// server had accepted or refused anything: the mechanism could not start,
// or needed an answer the application could not give. A failure reported
// by the server, or a challenge of the server's that the mechanism
// rejects, is final: the one would repeat with every mechanism, and the
// other must not steer the choice towards a weaker one.
int exchange(LDAP* ld, const char* dn, const char* mechanisms, LDAPControl** serverctrls,
             unsigned flags, LDAP_SASL_INTERACT_PROC* proc, void* defaults,
             LDAPControl*** response_controls, BindScratch* scratch, const char** mechanism,
             bool* in_progress, bool* may_fall_back) {
  int rc;
  sasl_interact_t* prompts = nullptr;
  const char* out = nullptr;
  unsigned out_len = 0;
  int state;
  int asked = 0;
  bool first_message = !is_digest_md5(mechanisms);
  rc = start_mechanism(ld, mechanisms, first_message, flags, proc, defaults, scratch, &out, &out_len,
                       mechanism, &state, may_fall_back);
  if (rc != LDAP_SUCCESS) return rc;
  if (first_message && out_len > 0 && is_digest_md5(*mechanism)) {
    // DIGEST-MD5 picked from a list, trying to resume: start again
    // without the attempt.
    sasl_dispose(&scratch->conn);
    rc = open_sasl_conn(ld, scratch);
    if (rc == LDAP_SUCCESS) {
      rc = start_mechanism(ld, kDigestMd5, false, flags, proc, defaults, scratch, &out, &out_len,
                           mechanism, &state, may_fall_back);
    }
    if (rc != LDAP_SUCCESS) return rc;
  }

  for (;;) {
    struct berval cred;
    cred.bv_val = const_cast<char*>(out);
    cred.bv_len = out != nullptr ? out_len : 0;
    struct berval* server_cred = nullptr;
    rc = bind_round(ld, dn, *mechanism, &cred, serverctrls, &server_cred, response_controls);
    *in_progress = rc == LDAP_SASL_BIND_IN_PROGRESS;
    if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
      ber_bvfree(server_cred);
      return rc;
    }
    if (rc == LDAP_SUCCESS && state == SASL_OK &&
        (server_cred == nullptr || server_cred->bv_len == 0)) {
      ber_bvfree(server_cred);
      break;
    }
    // The server's challenge, or its final word, which the mechanism
    // checks (the server proves it knew the secret too).
    const bool server_done = rc == LDAP_SUCCESS;
    out = nullptr;
    out_len = 0;
    asked = 0;
    auto step = [&] {
      return sasl_client_step(scratch->conn,
                              server_cred != nullptr ? server_cred->bv_val : nullptr,
                              server_cred != nullptr ? server_cred->bv_len : 0, &prompts, &out,
                              &out_len);
    };
    for (;;) {
      state = step();
      if (state != SASL_INTERACT) break;
      rc = ++asked > kMaxInteractions ? sasl_failure(ld, scratch->conn, SASL_BADPROT)
                                      : interact(ld, flags, proc, defaults, prompts, scratch);
      if (rc != LDAP_SUCCESS) {
        hand_back_prompts(&prompts, step);
        ber_bvfree(server_cred);
        *may_fall_back = scratch->unanswered && !server_done;
        return rc;
      }
    }
    if (tracing(ld)) {
      // Only the sizes: what the two sides exchange is never shown.
      trace_event(ld, "SASL step with %s: %s of %u bytes, answer of %u bytes%s", *mechanism,
                  server_done ? "server's final word" : "challenge",
                  server_cred != nullptr ? static_cast<unsigned>(server_cred->bv_len) : 0u, out_len,
                  state == SASL_OK || state == SASL_CONTINUE ? "" : " (the mechanism failed)");
    }
    ber_bvfree(server_cred);
    if (state != SASL_OK && state != SASL_CONTINUE) return sasl_failure(ld, scratch->conn, state);
    if (server_done) {
      if (state != SASL_OK || out_len != 0) {
        return record_error(ld, LDAP_LOCAL_ERROR, nullptr,
                            "the server ended the SASL exchange before the mechanism was complete");
      }
      break;
    }
  }
  return LDAP_SUCCESS;
}

// The mechanism a failed start or exchange was running, if Cyrus had
// chosen one.
const char* attempted_mechanism(sasl_conn_t* conn, const char* chosen) {
  if (chosen != nullptr) return chosen;
  const void* value = nullptr;
  if (conn != nullptr && sasl_getprop(conn, SASL_MECHNAME, &value) == SASL_OK) {
    return static_cast<const char*>(value);
  }
  return nullptr;
}

// The handle's error text now, for the record of a failed mechanism.
const char* recorded_text(LDAP* ld) {
  char* text = nullptr;
  (void)ldap_get_lderrno(ld, nullptr, &text);
  return text;
}

}  // namespace

int run_interactive_bind(LDAP* ld, const InteractiveBind& how,
                         LDAPControl*** response_controls) noexcept {
  // A lost default connection is replaced first; the bind sets its identity.
  if (!how.rebind && recover_default_connection(ld, RecoveryPurpose::kBind) != 0)
    return current_error(ld);
  if (effective_version(ld) < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  int rc = start_sasl_library();
  if (rc != SASL_OK) return sasl_failure(ld, nullptr, rc);
  BindScratch scratch;
  const char* given = how.mechanisms;
  if (given == nullptr || *given == '\0') {
    rc = server_mechanisms(ld, &scratch.mechanisms);
    if (rc != LDAP_SUCCESS) return rc;
    given = scratch.mechanisms;
  }
  MechanismList candidates;
  if (!candidates.assign(given)) return record_error(ld, LDAP_NO_MEMORY);
  {
    HandleLock options(ld, LOCK_OPTIONS);
    if (ld->sasl != nullptr) {
      scratch.cbinding_type = ld->sasl->cbinding;
      scratch.canonicalize = ld->sasl->canonicalize;
    }
  }
  ServerConnection* c = nullptr;
  rc = prepare_connection(ld, &c, &scratch);
  if (rc != LDAP_SUCCESS) return rc;

  // Cyrus chooses the best acceptable mechanism of the list. One that
  // fails on our side before the server has judged anything is dropped and
  // the choice made again from the rest, on a new Cyrus connection with
  // the same security properties, so the rest are held to the same rules.
  //
  // The -PLUS forms tie the exchange to the TLS channel under it. With a
  // channel binding for them they are offered first, alone, and the rest
  // only when none of them can start; without one they cannot work, and
  // a list of nothing else fails here, saying why.
  const char* mechanism = nullptr;
  int last_code = LDAP_SUCCESS;
  bool plus_first = scratch.has_binding;
  bool bound_with_plus = false;
  for (;;) {
    if (candidates.tried() > 0 && candidates.remaining()[0] == '\0') {
      return record_error(ld, last_code, nullptr, candidates.failures());
    }
    const char* offered = candidates.remaining();
    mem_free(scratch.offer);
    bool any_plus = false;
    scratch.offer = names_of_kind(offered, scratch.has_binding, &any_plus);
    if (scratch.offer == nullptr) return record_error(ld, LDAP_NO_MEMORY);
    bool plus_only = false;
    if (any_plus && !scratch.has_binding) {
      if (scratch.offer[0] == '\0') {
        char why[256];
        std::snprintf(why, sizeof why, "%s needs TLS channel binding: %s", offered,
                      scratch.no_binding);
        return record_error(ld, LDAP_AUTH_UNKNOWN, nullptr, why);
      }
      offered = scratch.offer;
    } else if (any_plus && plus_first) {
      offered = scratch.offer;
      plus_only = true;
    }
    rc = open_sasl_conn(ld, &scratch);
    if (rc != LDAP_SUCCESS) return rc;
    bool in_progress = false;
    bool may_fall_back = false;
    scratch.unanswered = false;
    mechanism = nullptr;
    rc = exchange(ld, how.dn, offered, how.serverctrls, how.flags, how.proc, how.defaults,
                  response_controls, &scratch, &mechanism, &in_progress, &may_fall_back);
    if (rc == LDAP_SUCCESS) {
      bound_with_plus = plus_only;
      break;
    }
    if (in_progress) abandon_exchange(ld, rc);
    if (plus_only && rc == LDAP_AUTH_UNKNOWN && mechanism == nullptr && !in_progress &&
        scratch.offer[0] != '\0' && std::strcmp(scratch.offer, candidates.remaining()) != 0) {
      // None of the -PLUS forms is acceptable here: the whole list.
      plus_first = false;
      sasl_dispose(&scratch.conn);
      continue;
    }
    if (!candidates.several()) return rc;
    if (!may_fall_back) {
      // Nothing acceptable is left after some failed: say what each did.
      if (candidates.tried() > 0 && rc == LDAP_AUTH_UNKNOWN && mechanism == nullptr) {
        return record_error(ld, last_code, nullptr, candidates.failures());
      }
      return rc;
    }
    const char* failed = attempted_mechanism(scratch.conn, mechanism);
    // Cyrus names a -PLUS mechanism it ran by its plain name: from a
    // -PLUS-only offer, the -PLUS name is the one to drop.
    char plus_name[64];
    if (plus_only && failed != nullptr && !is_plus_name(failed, std::strlen(failed)) &&
        std::snprintf(plus_name, sizeof plus_name, "%s-PLUS", failed) < int{sizeof plus_name}) {
      failed = plus_name;
    }
    // Without its name (or the memory to drop it) the mechanism cannot be
    // left out of the next choice, which would only repeat it: its own
    // failure stands.
    if (failed == nullptr || !candidates.drop(failed, recorded_text(ld))) return rc;
    if (tracing(ld)) {
      trace_event(ld, "SASL: %s cannot bind from here, choosing again from \"%s\"", failed,
                  candidates.remaining());
    }
    last_code = rc;
    sasl_dispose(&scratch.conn);
  }
  // Cyrus names a -PLUS mechanism it ran by its plain name (which is
  // also what goes to the server, as slapd expects); the handle reports
  // what ran, the -PLUS name.
  char plus_mechanism[64];
  if (bound_with_plus && mechanism != nullptr && !is_plus_name(mechanism, std::strlen(mechanism)) &&
      std::snprintf(plus_mechanism, sizeof plus_mechanism, "%s-PLUS", mechanism) <
          int{sizeof plus_mechanism}) {
    mechanism = plus_mechanism;
  }
  rc = finish_bind(ld, c, mechanism, how, &scratch);
  if (rc != LDAP_SUCCESS) return rc;
  return record_error(ld, LDAP_SUCCESS);
}

}  // namespace almanac

#endif  // ALMANAC_HAVE_SASL

extern "C" int LDAP_CALL ldap_sasl_interactive_bind_ext_s(
    LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
    LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* proc, void* defaults,
    LDAPControl*** responsectrls) {
  if (responsectrls != nullptr) *responsectrls = nullptr;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)
  // The controls handed back are those of the last response received.
  // Client controls are accepted and ignored, as by every bind.
  (void)clientctrls;
  almanac::InteractiveBind how{dn, mechanism, serverctrls, flags, proc, defaults, false};
  return almanac::run_interactive_bind(ld, how, responsectrls);
#else
  (void)dn;
  (void)mechanism;
  (void)serverctrls;
  (void)clientctrls;
  (void)flags;
  (void)proc;
  (void)defaults;
  // Built without a SASL implementation: refusing is the only honest
  // answer, since success would claim an identity never proven.
  return almanac::record_error(ld, LDAP_NOT_SUPPORTED);
#endif
}

extern "C" int LDAP_CALL ldap_sasl_interactive_bind_s(
    LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
    LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* proc, void* defaults) {
  return ldap_sasl_interactive_bind_ext_s(ld, dn, mechanism, serverctrls, clientctrls, flags, proc,
                                          defaults, nullptr);
}
