// User-friendly-name search: "ann lee, Org, US" resolved part by part from
// the most general, each part looked up with the filters of the handle's
// filter configuration below the entries the part before it found. The
// whole name is tried from the root, then under the handle's prefix and
// under each of the prefix's ancestors.
//
// While a search waits, the application's cancel procedure is asked after
// every tenth of a second without a result; when it says stop, the search
// is abandoned.

#include <cstdint>
#include <cstring>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/message.h"
#include "utilities/ufn_name.h"

namespace almanac {
namespace {

constexpr long kWaitMicroseconds = 100000;

// What a search of one step found: the entries in arrival order, and one
// search result message.
class Gathered {
 public:
  Gathered() noexcept = default;
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { clear(); }

  void clear() noexcept {
    ldap_msgfree(release());
  }

  // Takes the messages of chain: its entries join the end of the entries,
  // and its search result replaces the one kept so far unless that one
  // reported an error (the first error stays). References are freed.
  void merge(LDAP* ld, LDAPMessage* chain) noexcept {
    while (chain != nullptr) {
      LDAPMessage* m = chain;
      chain = m->chain;
      m->chain = nullptr;
      m->tail = nullptr;
      if (m->msgtype == LDAP_RES_SEARCH_ENTRY) {
        if (last_ == nullptr) {
          first_ = m;
        } else {
          last_->chain = m;
        }
        last_ = m;
      } else if (m->msgtype == LDAP_RES_SEARCH_RESULT &&
                 (result_ == nullptr || result_code_ == LDAP_SUCCESS)) {
        ldap_msgfree(result_);
        result_ = m;
        result_code_ = ldap_result2error(ld, m, 0);
      } else {
        ldap_msgfree(m);
      }
    }
  }

  bool has_entries() const noexcept { return first_ != nullptr; }
  LDAPMessage* entries() const noexcept { return first_; }

  // The whole chain, entries then result, for the caller to free.
  LDAPMessage* release() noexcept {
    LDAPMessage* head = first_ != nullptr ? first_ : result_;
    if (last_ != nullptr) last_->chain = result_;
    first_ = last_ = result_ = nullptr;
    result_code_ = LDAP_SUCCESS;
    return head;
  }

 private:
  LDAPMessage* first_ = nullptr;
  LDAPMessage* last_ = nullptr;
  LDAPMessage* result_ = nullptr;
  int result_code_ = LDAP_SUCCESS;
};

struct Canceller {
  LDAP_CANCELPROC_CALLBACK* proc;
  void* parm;
};

// How a search ended: its code, and whether the whole name search must end
// with it (a search that could not be made or waited for, or that the
// cancel procedure stopped).
struct Outcome {
  int code;
  bool final;
};

// One search, awaited a tenth of a second at a time; its messages are
// merged into *found.
Outcome search_and_wait(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                        int attrsonly, const Canceller& cancel, Gathered* found) noexcept {
  int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
  if (msgid == -1) return {ldap_get_lderrno(ld, nullptr, nullptr), true};
  LDAPMessage* res = nullptr;
  for (;;) {
    struct timeval tv = {0, kWaitMicroseconds};
    int r = ldap_result(ld, msgid, 1, &tv, &res);
    if (r == -1) return {-1, true};
    if (r != 0) break;
    if (cancel.proc != nullptr && cancel.proc(cancel.parm) != 0) {
      (void)ldap_abandon(ld, msgid);
      return {record_error(ld, LDAP_USER_CANCELLED), true};
    }
  }
  int code = ldap_result2error(ld, res, 0);
  if (code == LDAP_NO_MEMORY || code == LDAP_DECODING_ERROR) {
    // The result could not be read here: what came with it is not used.
    ldap_msgfree(res);
    return {code, true};
  }
  found->merge(ld, res);
  return {code, false};
}

// The same filter under every base (the root when there is none). A
// server's error for one base does not stop the others; the search ends
// at once only as search_and_wait says. Leaves *found empty unless it
// holds entries.
Outcome multi_base_search(LDAP* ld, char** bases, int scope, const char* filter, char** attrs,
                          int attrsonly, const Canceller& cancel, Gathered* found) noexcept {
  static const char* const kRoot[] = {"", nullptr};
  const char* const* list = bases != nullptr ? bases : kRoot;
  Outcome o{LDAP_SUCCESS, false};
  for (size_t i = 0; list[i] != nullptr && !o.final; ++i) {
    o = search_and_wait(ld, list[i], scope, filter, attrs, attrsonly, cancel, found);
  }
  if (o.final || !found->has_entries()) found->clear();
  return o;
}

// The DNs of the entries found, as a new null-terminated array (entries
// without a DN are passed over); null when memory runs out.
char** dns_of(LDAP* ld, const Gathered& found) noexcept {
  int count = ldap_count_entries(ld, found.entries());
  if (count < 0) count = 0;
  auto** dns = static_cast<char**>(mem_calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (dns == nullptr) return nullptr;
  int n = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, found.entries()); e != nullptr && n < count;
       e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    if (dn != nullptr) dns[n++] = dn;
  }
  return dns;
}

struct Tags {
  const char* first;
  const char* intermediate;
  const char* last;
};

struct Request {
  LDAP* ld;
  LDAPFiltDesc* filters;
  char** attrs;
  int attrsonly;
  Canceller cancel;
  Tags tags;
};

// Looks up one part under bases with each filter of the phase's list in
// turn (then, outside the last phase, once more below the whole subtree);
// the first filter that finds entries leaves them in *found.
Outcome look_up_part(const Request& rq, const char* part, char** bases, bool first_phase,
                     bool last_phase, Gathered* found) noexcept {
  static char objectclass[] = "objectClass";
  static char* class_only[] = {objectclass, nullptr};
  const char* tag = last_phase ? rq.tags.last : first_phase ? rq.tags.first : rq.tags.intermediate;
  char** attrs = last_phase ? rq.attrs : class_only;
  int attrsonly = last_phase ? rq.attrsonly : 1;
  Outcome o{LDAP_SUCCESS, false};
  int passes = last_phase ? 1 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    int scope = last_phase || pass == 1 ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_ONELEVEL;
    for (LDAPFiltInfo* fi = ldap_getfirstfilter(rq.filters, tag, part); fi != nullptr;
         fi = ldap_getnextfilter(rq.filters)) {
      o = multi_base_search(rq.ld, bases, scope, fi->lfi_filter, attrs, attrsonly, rq.cancel,
                            found);
      if (o.final || found->has_entries()) return o;
    }
  }
  return o;
}

// Resolves the name's parts (most specific first) under base, or from the
// root without one. The entries found for the first part end in *found.
Outcome resolve(const Request& rq, char** parts, size_t n, const char* base,
                Gathered* found) noexcept {
  char* given_base[] = {const_cast<char*>(base), nullptr};
  char** bases = base != nullptr ? given_base : nullptr;
  char** owned_bases = nullptr;
  Outcome o{LDAP_SUCCESS, false};
  for (size_t i = n; i-- > 0;) {
    char* part = duplicate_string(parts[i]);
    if (part == nullptr) {
      o = {record_error(rq.ld, LDAP_NO_MEMORY), true};
      break;
    }
    unquote_ufn_part(part);
    Gathered step;
    o = look_up_part(rq, part, bases, i == n - 1, i == 0, &step);
    mem_free(part);
    ldap_value_free(owned_bases);
    owned_bases = nullptr;
    if (o.final || !step.has_entries()) break;
    if (i == 0) {
      found->merge(rq.ld, step.release());
      break;
    }
    owned_bases = dns_of(rq.ld, step);
    if (owned_bases == nullptr) {
      o = {record_error(rq.ld, LDAP_NO_MEMORY), true};
      break;
    }
    bases = owned_bases;
  }
  ldap_value_free(owned_bases);
  return o;
}

// The base made of the parts of prefix from k on, joined by ",".
char* tail_of(char** prefix, size_t k) noexcept {
  size_t len = 0;
  for (size_t i = k; prefix[i] != nullptr; ++i) len += std::strlen(prefix[i]) + 1;
  auto* base = static_cast<char*>(mem_alloc(len + 1));
  if (base == nullptr) return nullptr;
  char* p = base;
  for (size_t i = k; prefix[i] != nullptr; ++i) {
    if (i > k) *p++ = ',';
    size_t m = std::strlen(prefix[i]);
    std::memcpy(p, prefix[i], m);
    p += m;
  }
  *p = '\0';
  return base;
}

// Splits text as a user-friendly name; 0, or the code recorded.
int split(LDAP* ld, const char* text, char*** parts) noexcept {
  switch (split_ufn(text, parts)) {
    case UfnSplit::kOk:
      return LDAP_SUCCESS;
    case UfnSplit::kNoMemory:
      return record_error(ld, LDAP_NO_MEMORY);
    case UfnSplit::kBadName:
      break;
  }
  return record_error(ld, LDAP_LOCAL_ERROR);
}

int ufn_search(LDAP* ld, const char* ufn, char** attrs, int attrsonly, LDAPMessage** res,
               const Canceller& cancel, const Tags& tags) noexcept {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (res == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  *res = nullptr;
  auto* filters = static_cast<LDAPFiltDesc*>(ld->ufn_filter_config);
  if (filters == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  char** parts = nullptr;
  int rc = split(ld, ufn, &parts);
  if (rc != LDAP_SUCCESS) return rc;
  size_t n = 0;
  while (parts[n] != nullptr) ++n;
  Request rq{ld, filters, attrs, attrsonly, cancel, tags};
  Gathered found;
  Outcome o{LDAP_SUCCESS, false};
  const char* prefix = ld->ufn_prefix;
  if (n > 2 || prefix == nullptr) o = resolve(rq, parts, n, nullptr, &found);
  // A search that was cancelled or failed ends here: the prefix is not
  // tried after the user said stop.
  if (!o.final && !found.has_entries() && prefix != nullptr) {
    char** prefix_parts = nullptr;
    rc = split(ld, prefix, &prefix_parts);
    if (rc != LDAP_SUCCESS) {
      ldap_value_free(parts);
      return rc;
    }
    for (size_t k = 0; prefix_parts[k] != nullptr && !o.final && !found.has_entries(); ++k) {
      char* base = tail_of(prefix_parts, k);
      if (base == nullptr) {
        o = {record_error(ld, LDAP_NO_MEMORY), true};
        break;
      }
      o = resolve(rq, parts, n, base, &found);
      mem_free(base);
    }
    ldap_value_free(prefix_parts);
  }
  ldap_value_free(parts);
  if (found.has_entries()) *res = found.release();
  return o.code;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_ufn_search_ct(LDAP* ld, char* ufn, char** attrs, int attrsonly,
                                            LDAPMessage** res, LDAP_CANCELPROC_CALLBACK* cancelproc,
                                            void* cancelparm, char* tag1, char* tag2, char* tag3) {
  return ufn_search(ld, ufn, attrs, attrsonly, res, Canceller{cancelproc, cancelparm},
                    Tags{tag1, tag2, tag3});
}

extern "C" int LDAP_CALL ldap_ufn_search_c(LDAP* ld, char* ufn, char** attrs, int attrsonly,
                                           LDAPMessage** res, LDAP_CANCELPROC_CALLBACK* cancelproc,
                                           void* cancelparm) {
  return ufn_search(ld, ufn, attrs, attrsonly, res, Canceller{cancelproc, cancelparm},
                    Tags{"ufn first", "ufn intermediate", "ufn last"});
}

extern "C" int LDAP_CALL ldap_ufn_search_s(LDAP* ld, char* ufn, char** attrs, int attrsonly,
                                           LDAPMessage** res) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  int seconds = 0;
  (void)ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &seconds);
  // The time limit, counted down by ldap_ufn_timeout while the search waits.
  int32_t limit[2] = {static_cast<int32_t>(seconds), 0};
  Canceller cancel{nullptr, nullptr};
  if (seconds != 0) cancel = Canceller{ldap_ufn_timeout, limit};
  return ufn_search(ld, ufn, attrs, attrsonly, res, cancel,
                    Tags{"ufn first", "ufn intermediate", "ufn last"});
}

extern "C" int LDAP_CALL ldap_ufn_timeout(void* tvparam) {
  if (tvparam == nullptr) return 1;
  auto* tv = static_cast<int32_t*>(tvparam);
  if (tv[0] != 0) {
    tv[1] = static_cast<int32_t>(static_cast<int64_t>(tv[0]) * 1000000 > INT32_MAX
                                     ? INT32_MAX
                                     : static_cast<int64_t>(tv[0]) * 1000000);
    tv[0] = 0;
  }
  tv[1] -= static_cast<int32_t>(kWaitMicroseconds);
  return tv[1] <= 0 ? 1 : 0;
}

extern "C" LDAPFiltDesc* LDAP_CALL ldap_ufn_setfilter(LDAP* ld, char* fname) {
  if (ld == nullptr) return nullptr;
  ldap_getfilter_free(static_cast<LDAPFiltDesc*>(ld->ufn_filter_config));
  ld->ufn_filter_config = fname != nullptr ? ldap_init_getfilter(fname) : nullptr;
  return static_cast<LDAPFiltDesc*>(ld->ufn_filter_config);
}

extern "C" char* LDAP_CALL ldap_ufn_setprefix(LDAP* ld, char* prefix) {
  if (ld == nullptr) return nullptr;
  mem_free(ld->ufn_prefix);
  ld->ufn_prefix = prefix != nullptr ? duplicate_string(prefix) : nullptr;
  return ld->ufn_prefix;
}
