// Referral chasing. A referral (a version-3 result with code
// LDAP_REFERRAL and a URL list, a search continuation reference, or the
// "Referral:" lines of a version-2 error text) is followed by re-encoding
// the request the application sent for each referred server and sending it
// as a child of the request that received the referral. The result loop
// folds each child's outcome into its parent when the child finishes, and
// the application sees one final result, under the message ID it was
// given, once the whole tree is done.
#include "engine/referral.h"

#include <cstring>

#include "ber/element.h"
#include "ber/header.h"
#include "controls/control.h"
#include "core/ascii.h"
#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/decode.h"
#include "tls/tls.h"
#include "trace/trace.h"

namespace almanac {
namespace {

constexpr char kReferralPrefix[] = "Referral:\n";
constexpr std::size_t kReferralPrefixLength = sizeof(kReferralPrefix) - 1;

// The first occurrence of "Referral:\n" in text, compared without regard
// to case, or null.
char* find_referral_prefix(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    std::size_t i = 0;
    while (i < kReferralPrefixLength && p[i] != '\0' && ascii_lower(p[i]) == ascii_lower(kReferralPrefix[i]))
      ++i;
    if (i == kReferralPrefixLength) return p;
  }
  return nullptr;
}

// Appends one URL (of length len) to a referral text, creating the text
// with its "Referral:\n" head on the first. Returns false when out of
// memory (the text is then unchanged).
bool append_referral(char** text, const char* url, std::size_t len) {
  std::size_t old_len = *text == nullptr ? 0 : std::strlen(*text);
  std::size_t head = *text == nullptr ? kReferralPrefixLength : 1;
  auto* grown = static_cast<char*>(mem_realloc(*text, old_len + head + len + 1));
  if (grown == nullptr) return false;
  char* p = grown + old_len;
  if (old_len == 0) {
    std::memcpy(p, kReferralPrefix, kReferralPrefixLength);
  } else {
    *p = '\n';
  }
  std::memcpy(p + head, url, len);
  p[head + len] = '\0';
  *text = grown;
  return true;
}

// Appends every URL line of a referral text (after its head) to another.
bool append_referral_text(char** text, const char* other) {
  if (other == nullptr) return true;
  const char* lines = std::strncmp(other, kReferralPrefix, kReferralPrefixLength) == 0
                          ? other + kReferralPrefixLength
                          : other;
  while (*lines != '\0') {
    const char* end = std::strchr(lines, '\n');
    std::size_t len = end == nullptr ? std::strlen(lines) : static_cast<std::size_t>(end - lines);
    if (len > 0 && !append_referral(text, lines, len)) return false;
    if (end == nullptr) break;
    lines = end + 1;
  }
  return true;
}

int hop_limit(LDAP* ld) {
  HandleLock options(ld, LOCK_OPTIONS);
  return ld->hop_limit;
}

// The server a referral URL names. A URL without a host means the server
// the request that received the referral is talking to.
ServerEndpoint* referral_endpoint(LDAP* ld, OutstandingRequest* r, const LDAPURLDesc* url) {
  auto* e = static_cast<ServerEndpoint*>(mem_calloc(1, sizeof(ServerEndpoint)));
  if (e == nullptr) return nullptr;
  const ServerEndpoint* current = r->connection != nullptr ? r->connection->server : nullptr;
  const bool secure = (url->lud_options & LDAP_URL_OPT_SECURE) != 0;
  const char* host = url->lud_host;
  if (host == nullptr || *host == '\0') {
    bool has_default;
    {
      HandleLock options(ld, LOCK_OPTIONS);
      has_default = ld->default_host != nullptr;
    }
    host = has_default && current != nullptr ? current->host : nullptr;
    e->port = url->lud_port != 0 ? url->lud_port : (current != nullptr ? current->port : LDAP_PORT);
  } else {
    e->port = url->lud_port != 0 ? url->lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
  }
  if (host != nullptr) {
    e->host = duplicate_string(host);
    if (e->host == nullptr) {
      mem_free(e);
      return nullptr;
    }
  }
  e->flags = secure ? ENDPOINT_SECURE : 0;
  return e;
}

// Follows one referral URL for request r. Sets *followed when a child
// request was sent. Returns 0 (followed, or the URL was skipped as
// unusable) or the code of the failed attempt.
int follow_url(LDAP* ld, OutstandingRequest* r, const char* text, bool continuation,
               bool* followed) {
  *followed = false;
  LDAPURLDesc* url = nullptr;
  int parse = ldap_url_parse_no_defaults(text, &url, 0);
  if (parse == LDAP_URL_ERR_MEM) return record_error(ld, LDAP_NO_MEMORY);
  if (parse != 0 || url == nullptr) {
    if (tracing(ld))
      trace_event(ld, "referral for #%d: \"%s\" skipped, not an LDAP URL", r->msgid, text);
    return LDAP_SUCCESS;  // not a usable URL: skipped
  }
  if ((url->lud_options & LDAP_URL_OPT_SECURE) != 0 && ld->ext_io.connect == nullptr && !tls_built_in()) {
    // Without TLS only an application's connect function can make a secure
    // connection.
    ldap_free_urldesc(url);
    return LDAP_SUCCESS;
  }
  OutstandingRequest* root = r;
  while (root->parent != nullptr) root = root->parent;
  if (root->request_ber == nullptr) {
    ldap_free_urldesc(url);
    return record_error(ld, LDAP_LOCAL_ERROR);
  }
  int msgid = next_message_id(ld);
  BerElement* ber = nullptr;
  int rc = reencode_request(ld, root->request_ber, url, msgid, continuation, &ber);
  if (rc != LDAP_SUCCESS) {
    ldap_free_urldesc(url);
    return record_error(ld, rc);
  }
  ServerEndpoint* endpoint = referral_endpoint(ld, r, url);
  ldap_free_urldesc(url);
  if (endpoint == nullptr) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_NO_MEMORY);
  }
  // The element and the endpoint belong to the engine from here on.
  if (tracing(ld)) {
    trace_event(ld, "referral hop %d for #%d: following \"%s\" as #%d", r->hop_count + 1, r->msgid,
                text, msgid);
  }
  if (send_server_request(ld, ber, msgid, r, endpoint, nullptr, nullptr, 1) < 0) {
    int code = current_error(ld);
    if (tracing(ld)) {
      trace_event(ld, "referral hop %d for #%d failed: %d (%s)", r->hop_count + 1, r->msgid, code,
                  ldap_err2string(code));
    }
    return code != LDAP_SUCCESS ? code : LDAP_OTHER;
  }
  *followed = true;
  return LDAP_SUCCESS;
}

// Follows the first usable URL of a version-3 referral or continuation
// reference. A list counts as one referral however many URLs it holds.
int follow_v3(LDAP* ld, OutstandingRequest* r, char** urls, bool continuation, int* found,
              int* followed) {
  if (urls == nullptr || urls[0] == nullptr) return LDAP_SUCCESS;
  *found = 1;
  if (r->hop_count >= hop_limit(ld)) {
    if (tracing(ld))
      trace_event(ld, "referral for #%d not followed: the hop limit is reached", r->msgid);
    return LDAP_REFERRAL_LIMIT_EXCEEDED;
  }
  int rc = LDAP_SUCCESS;
  for (char** u = urls; *u != nullptr; ++u) {
    bool done = false;
    rc = follow_url(ld, r, *u, continuation, &done);
    if (done) {
      *followed = 1;
      break;
    }
  }
  return rc;
}

// Follows the URL lines after "Referral:\n" in a version-2 error text. The
// text is cut at the head and replaced by the lines not followed (null
// when all were).
int follow_v2(LDAP* ld, OutstandingRequest* r, char** text, int* found, int* followed) {
  if (*text == nullptr) return LDAP_SUCCESS;
  char* head = find_referral_prefix(*text);
  if (head == nullptr) return LDAP_SUCCESS;
  *head = '\0';
  if (r->hop_count >= hop_limit(ld)) {
    if (tracing(ld))
      trace_event(ld, "referral for #%d not followed: the hop limit is reached", r->msgid);
    return LDAP_REFERRAL_LIMIT_EXCEEDED;
  }
  char* unfollowed = nullptr;
  int rc = LDAP_SUCCESS;
  char* line = head + kReferralPrefixLength;
  while (*line != '\0') {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    bool done = false;
    if (*line != '\0') {
      ++*found;
      // A line whose server cannot be reached is reported with the other
      // unfollowed lines; it does not keep the lines after it from being
      // followed. Only running out of memory ends the walk.
      if (rc == LDAP_SUCCESS && follow_url(ld, r, line, false, &done) == LDAP_NO_MEMORY)
        rc = LDAP_NO_MEMORY;
      if (done) {
        ++*followed;
      } else if (!append_referral(&unfollowed, line, std::strlen(line)) && rc == LDAP_SUCCESS) {
        rc = record_error(ld, LDAP_NO_MEMORY);
      }
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  mem_free(*text);
  *text = unfollowed;
  return rc;
}

void replace_string(char** field, char* value) {
  mem_free(*field);
  *field = value;
}

// A private reading copy of an element, so the stored request does not move.
BerElement reading_copy(const BerElement* ber) {
  BerElement copy = *ber;
  copy.open_constructions = nullptr;
  copy.depth = 0;
  return copy;
}

// Whether request r has nothing more to wait for: no child outstanding and
// its own final result in. A child lost with its connection never gets its
// result and counts as finished once its own children are.
bool is_finished(const OutstandingRequest* r) {
  if (r->outstanding_children > 0) return false;
  if (r->parent != nullptr && r->status == REQUEST_CONNECTION_LOST) return true;
  return r->response_type != LDAP_RES_SEARCH_ENTRY &&
         r->response_type != LDAP_RES_SEARCH_REFERENCE;
}

// Folds the finished child r into its parent, and each parent this
// finishes into its own. Returns the request where the walk stopped.
OutstandingRequest* fold_upwards(OutstandingRequest* r) {
  OutstandingRequest* top = r;
  while (top->parent != nullptr) {
    OutstandingRequest* parent = top->parent;
    merge_child_result(parent, top);
    // The finished child stays in the tree (and keeps its connection for
    // reuse) until the whole tree is freed; it no longer counts.
    --parent->outstanding_children;
    top->outstanding_children = 0;
    top->folded = 1;
    top = parent;
    if (!is_finished(top)) break;
  }
  return top;
}

// Whether the response is a version-3 result other than a referral to a
// request that has never had a child: nothing of it is followed, folded or
// composed, so only its code needs reading. A malformed result is left to
// the full decoding.
bool is_plain_final_result(const OutstandingRequest* r, const BerElement* ber, int version) noexcept {
  if (version < LDAP_VERSION3 || r->response_type == LDAP_RES_SEARCH_REFERENCE || r->parent != nullptr ||
      r->first_child != nullptr || r->child_failed != 0) {
    return false;
  }
  BerElement reader;
  ber::init_reader(&reader, ber);
  ber_len_t len = 0;
  ber_int_t code = 0;
  if (ber::read_header(&reader, &len) == LBER_ERROR || ber_get_int(&reader, &code) == LBER_ERROR) return false;
  return code != LDAP_REFERRAL;
}

// The parts of a kept request that a referred copy takes over or
// replaces: the operation, its DN, the search's scope or the bind's
// version, the rest of the operation and whatever follows it (controls).
struct RequestParts {
  ber_tag_t op = LBER_DEFAULT;
  char* dn = nullptr;                      // codec allocation
  ber_int_t number = 0;                    // the search's scope or the bind's version
  const unsigned char* op_rest = nullptr;  // after the DN (null for a delete)
  const unsigned char* op_end = nullptr;
  const unsigned char* message_end = nullptr;
};

// Reads the parts of the request root_ber. A search with a filter in the
// URL is refused (LDAP_LOCAL_ERROR): its filter cannot be replaced here.
int read_request_parts(const BerElement* root_ber, const LDAPURLDesc* url, RequestParts* p) {
  BerElement copy = reading_copy(root_ber);
  ber_len_t message_len = 0;
  ber_int_t old_msgid = 0;
  if (ber_skip_tag(&copy, &message_len) != LBER_SEQUENCE) return LDAP_DECODING_ERROR;
  p->message_end = copy.position + message_len;
  if (p->message_end > copy.end || ber_get_int(&copy, &old_msgid) == LBER_ERROR) return LDAP_DECODING_ERROR;
  ber_len_t op_len = 0;
  p->op = ber_peek_tag(&copy, &op_len);
  if (p->op == LBER_ERROR) return LDAP_DECODING_ERROR;
  if (p->op == LDAP_REQ_SEARCH && url->lud_filter != nullptr) return LDAP_LOCAL_ERROR;
  if (p->op == LDAP_REQ_DELETE) {
    if (ber_get_stringa(&copy, &p->dn) == LBER_ERROR) return LDAP_DECODING_ERROR;
    p->op_end = copy.position;
  } else {
    if (ber_skip_tag(&copy, &op_len) == LBER_ERROR) return LDAP_DECODING_ERROR;
    p->op_end = copy.position + op_len;
    ber_tag_t t;
    if (p->op == LDAP_REQ_SEARCH) {
      t = ber_scanf(&copy, "ae", &p->dn, &p->number);
    } else if (p->op == LDAP_REQ_BIND) {
      t = ber_scanf(&copy, "ia", &p->number, &p->dn);
    } else {
      t = ber_scanf(&copy, "a", &p->dn);
    }
    if (t == LBER_ERROR) return LDAP_DECODING_ERROR;
    p->op_rest = copy.position;
  }
  if (p->op_end > p->message_end || (p->op_rest != nullptr && p->op_rest > p->op_end)) return LDAP_DECODING_ERROR;
  return LDAP_SUCCESS;
}

// Writes bytes [from, to) into ber as they are; false on failure.
bool write_span(BerElement* ber, const unsigned char* from, const unsigned char* to) {
  auto len = static_cast<ber_len_t>(to - from);
  return ber_write(ber, reinterpret_cast<const char*>(from), len, 0) == static_cast<ber_slen_t>(len);
}

// Writes the referred request: the new message ID, DN and number, then the
// rest of the operation inside it and whatever followed the operation
// after it, so that the referred server sees the same controls in the same
// place. -1 on failure.
int write_referred_request(BerElement* ber, const RequestParts& p, int msgid, const char* dn, ber_int_t number) {
  int w;
  if (p.op == LDAP_REQ_SEARCH) {
    w = ber_printf(ber, "{it{se", msgid, p.op, dn, number);
  } else if (p.op == LDAP_REQ_BIND) {
    w = ber_printf(ber, "{it{is", msgid, p.op, number, dn);
  } else if (p.op == LDAP_REQ_DELETE) {
    w = ber_printf(ber, "{its", msgid, p.op, dn);
  } else {
    w = ber_printf(ber, "{it{s", msgid, p.op, dn);
  }
  if (w != -1 && p.op_rest != nullptr && p.op_end > p.op_rest && !write_span(ber, p.op_rest, p.op_end)) w = -1;
  if (w != -1 && p.op != LDAP_REQ_DELETE && ber_printf(ber, "}") == -1) w = -1;
  if (w != -1 && p.message_end > p.op_end && !write_span(ber, p.op_end, p.message_end)) w = -1;
  if (w != -1 && ber_printf(ber, "}") == -1) w = -1;
  return w;
}

}  // namespace

int reencode_request(LDAP* ld, BerElement* root_ber, const LDAPURLDesc* url, int msgid,
                     bool continuation, BerElement** out) noexcept {
  *out = nullptr;
  RequestParts parts;
  int rc = read_request_parts(root_ber, url, &parts);
  MemBlock dn_block(parts.dn);
  if (rc != LDAP_SUCCESS) return rc;

  const char* new_dn = url->lud_dn != nullptr ? url->lud_dn : (parts.dn != nullptr ? parts.dn : "");
  ber_int_t number = parts.number;
  if (parts.op == LDAP_REQ_SEARCH) {
    if (url->lud_scope != -1) {
      number = url->lud_scope;
    } else if (continuation && number == LDAP_SCOPE_ONELEVEL) {
      // The reference names the entry that stands for the level below, so
      // only that entry itself is asked for.
      number = LDAP_SCOPE_BASE;
    }
  }

  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  if (write_referred_request(ber, parts, msgid, new_dn, number) == -1) {
    ber_free(ber, 1);
    return LDAP_ENCODING_ERROR;
  }
  *out = ber;
  return LDAP_SUCCESS;
}

void process_referrals(LDAP* ld, OutstandingRequest* r, BerElement* ber, int version, int* found,
                       int* followed) noexcept {
  *found = 0;
  *followed = 0;
  if (version < 2) return;
  if (r->parent == nullptr) {
    HandleLock options(ld, LOCK_OPTIONS);
    if ((ld->option_flags & OPTION_REFERRALS) == 0) return;
  }
  if (is_plain_final_result(r, ber, version)) return;
  int code = LDAP_SUCCESS;
  char* matched = nullptr;
  char* text = nullptr;
  char** urls = nullptr;
  const bool continuation = r->response_type == LDAP_RES_SEARCH_REFERENCE;
  // The decoders hand out what they read even when they fail part way, so
  // a failure releases it here.
  int decoded = continuation ? decode_reference(ber, &urls, nullptr)
                             : decode_ldap_result(ld, r->response_type, ber, &code, &matched, &text,
                                                  &urls, nullptr);
  if (decoded != LDAP_SUCCESS) {
    ldap_value_free(urls);
    mem_free(matched);
    mem_free(text);
    return;
  }
  if (continuation) code = LDAP_REFERRAL;

  int rc = LDAP_SUCCESS;
  if (code == LDAP_REFERRAL && urls != nullptr) {
    rc = follow_v3(ld, r, urls, continuation, found, followed);
  } else if (version == LDAP_VERSION2 && code != LDAP_SUCCESS) {
    rc = follow_v2(ld, r, &text, found, followed);
  }
  ldap_value_free(urls);

  int outcome;
  if (rc != LDAP_SUCCESS) {
    outcome = rc;
  } else if (*found != *followed) {
    outcome = version == LDAP_VERSION2 ? LDAP_PARTIAL_RESULTS : LDAP_REFERRAL;
  } else if (*found > 0 && (code == LDAP_PARTIAL_RESULTS || code == LDAP_REFERRAL)) {
    // The referral has been handed on completely.
    outcome = LDAP_SUCCESS;
  } else {
    outcome = code;
  }
  if (r->child_failed != 0 && (outcome == LDAP_SUCCESS || continuation)) {
    // A child that finished first failed: the request's own success, or a
    // further continuation reference, must not erase that error, or the
    // application would be told that the whole request succeeded.
    mem_free(text);
    mem_free(matched);
    return;
  }
  r->child_failed = 0;
  replace_string(&r->error_text, text);
  replace_string(&r->matched_dn, matched);
  r->result_code = outcome;
}

void merge_child_result(OutstandingRequest* parent, OutstandingRequest* child) noexcept {
  if (child->result_code == LDAP_PARTIAL_RESULTS) {
    parent->result_code = LDAP_PARTIAL_RESULTS;
    // The parent's text becomes a referral list; a plain message it held
    // gives way, since the list is what the application must act on.
    if (parent->error_text != nullptr &&
        std::strncmp(parent->error_text, kReferralPrefix, kReferralPrefixLength) != 0) {
      replace_string(&parent->error_text, nullptr);
    }
    (void)append_referral_text(&parent->error_text, child->error_text);
    parent->child_failed = 1;
    return;
  }
  if (child->result_code != LDAP_SUCCESS) {
    // Whatever the parent holds now, its own later success must not erase
    // a child's failure.
    parent->child_failed = 1;
  }
  if (child->result_code != LDAP_SUCCESS && parent->result_code == LDAP_SUCCESS) {
    parent->result_code = child->result_code;
    replace_string(&parent->error_text, child->error_text);
    child->error_text = nullptr;
    if (child->result_code >= 0x20 && child->result_code <= 0x2F) {
      replace_string(&parent->matched_dn, child->matched_dn);
      child->matched_dn = nullptr;
    }
  }
}

int compose_final_result(LDAP* ld, BerElement** out, OutstandingRequest* r) noexcept {
  *out = nullptr;
  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
  const char* matched = r->matched_dn != nullptr ? r->matched_dn : "";
  const char* text = r->error_text != nullptr ? r->error_text : "";
  auto tag = static_cast<ber_tag_t>(r->response_type);
  int w = ber_printf(ber, "{it{ess}", r->msgid, tag, r->result_code, matched, text);
  if (w != -1) {
    if (r->controls != nullptr) {
      if (put_controls(ld, r->controls, 1, ber) != LDAP_SUCCESS) w = -1;
    } else if (ber_printf(ber, "}") == -1) {
      w = -1;
    }
  }
  if (w == -1) {
    ber_free(ber, 1);
    return LDAP_ENCODING_ERROR;
  }
  // Stand where a received message stands: at the protocol op.
  ber_reset(ber, 1);
  ber_len_t len = 0;
  ber_int_t id = 0;
  if (ber_skip_tag(ber, &len) == LBER_ERROR || ber_get_int(ber, &id) == LBER_ERROR ||
      ber_peek_tag(ber, &len) == LBER_ERROR) {
    ber_free(ber, 1);
    return LDAP_DECODING_ERROR;
  }
  *out = ber;
  return LDAP_SUCCESS;
}

Settled settle_lost_children(LDAP* ld, BerElement** ber, int* type, int* report_id) noexcept {
  *ber = nullptr;
  for (OutstandingRequest* r = ld->requests; r != nullptr; r = r->next) {
    if (r->parent == nullptr || r->folded != 0 || r->status != REQUEST_CONNECTION_LOST) continue;
    // A child whose own result never came cannot report success.
    const bool answered = r->response_type != 0 && r->response_type != LDAP_RES_SEARCH_ENTRY &&
                          r->response_type != LDAP_RES_SEARCH_REFERENCE;
    if (!answered && r->result_code == LDAP_SUCCESS) r->result_code = LDAP_SERVER_DOWN;
    // One with children of its own still out is folded when they finish.
    if (r->outstanding_children > 0) continue;
    OutstandingRequest* top = fold_upwards(r);
    if (top->parent != nullptr || !is_finished(top)) continue;
    BerElement* composed = nullptr;
    int rc = compose_final_result(ld, &composed, top);
    if (rc != LDAP_SUCCESS) {
      record_error(ld, rc);
      free_request(ld, top, true);
      return Settled::kError;
    }
    *ber = composed;
    *type = top->response_type;
    *report_id = top->msgid;
    free_request(ld, top, true);
    return Settled::kDeliver;
  }
  return Settled::kHold;
}

Settled settle_response(LDAP* ld, OutstandingRequest* r, BerElement** ber, int version, int* type,
                        int* report_id) noexcept {
  int found = 0;
  int followed = 0;
  process_referrals(ld, r, *ber, version, &found, &followed);
  // A reference is held only when it was followed; one that was not is
  // handed over below, whatever else of the request is still out.
  if (followed > 0 || (r->outstanding_children > 0 && *type != LDAP_RES_SEARCH_REFERENCE)) {
    ber_free(*ber, 1);
    *ber = nullptr;
    r->status = REQUEST_CHILDREN_PENDING;
    return Settled::kHold;
  }
  // A reference that was not followed reaches the application as it came.
  if (*type == LDAP_RES_SEARCH_REFERENCE) return Settled::kDeliver;

  OutstandingRequest* top = r;
  bool from_child = false;
  if (r->parent != nullptr) {
    // Only the response controls of a child's result travel upwards.
    LDAPControl** kept = nullptr;
    int rc = get_response_controls(*ber, &kept);
    ber_free(*ber, 1);
    *ber = nullptr;
    if (rc != LDAP_SUCCESS) {
      // The child's controls are lost, but its result is in: it is still
      // folded upwards, or its parents would wait for it for ever. Its
      // outcome reports the loss unless it already reports an error.
      if (r->result_code == LDAP_SUCCESS)
        r->result_code = rc == LDAP_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
      kept = nullptr;
    }
    top = fold_upwards(r);
    if (kept != nullptr) {
      ldap_controls_free(top->controls);
      top->controls = kept;
    }
    if (top->parent != nullptr || !is_finished(top)) return Settled::kHold;
    from_child = true;
  }

  // A finished top-level request. A version-3 referral that could not be
  // followed at all is handed over as the server sent it, so that the
  // application still has the server's URL list to act on.
  const bool unfollowed_v3 =
      !from_child && followed == 0 && version >= LDAP_VERSION3 && top->result_code == LDAP_REFERRAL;
  // A child's error kept over the request's own answer is reported in a
  // composed result too.
  if (from_child || top->child_failed != 0 || (found > 0 && !unfollowed_v3)) {
    BerElement* composed = nullptr;
    int rc = compose_final_result(ld, &composed, top);
    if (rc != LDAP_SUCCESS) {
      record_error(ld, rc);
      if (*ber != nullptr) ber_free(*ber, 1);
      *ber = nullptr;
      free_request(ld, top, true);
      return Settled::kError;
    }
    if (*ber != nullptr) ber_free(*ber, 1);
    *ber = composed;
  }
  *type = top->response_type;
  *report_id = top->msgid;
  free_request(ld, top, true);
  return Settled::kDeliver;
}

}  // namespace almanac
