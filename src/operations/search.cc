// The search operation: the five entry points, the SearchRequest encoding,
// the consultation of the memory cache and of the application's legacy
// cache, and the synchronous
// wait that abandons a search whose time-out runs out.

#include "operations/search.h"
#include "engine/sync_wait.h"

#include "cache/memcache.h"
#include "controls/control.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "engine/request.h"
#include "core/memory.h"
#include "operations/filter.h"

namespace almanac {

namespace {

using LegacySearchHook = int (*)(LDAP*, int, unsigned long, const char*, int, const char*, char**,
                                 int);

// The application's legacy cache may answer a search under a message ID of
// its own; returns that ID, or 0 to go on and send the request.
int legacy_cache_search(LDAP* ld, int msgid, const char* base, int scope, const char* filter,
                        char** attrs, int attrsonly) noexcept {
  if (ld->cache_enabled == 0 || ld->cache_fns.search == nullptr) return 0;
  HandleLock guard(ld, LOCK_LEGACY_CACHE);
  auto hook = reinterpret_cast<LegacySearchHook>(ld->cache_fns.search);
  return hook(ld, msgid, LDAP_REQ_SEARCH, base, scope, filter, attrs, attrsonly);
}

// The time limit sent for a time-out: the whole seconds, at least 1 when
// only microseconds are given; -1 (the handle's limit) without a time-out.
int timelimit_for(const struct timeval* timeout) noexcept {
  if (timeout == nullptr) return -1;
  if (timeout->tv_sec > 0) return static_cast<int>(timeout->tv_sec);
  return timeout->tv_usec > 0 ? 1 : 0;
}

bool is_zero(const struct timeval* timeout) noexcept {
  return timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0;
}

// Shared by all entry points: checks, takes the message ID, lets the caches
// answer, builds and sends the request.
int start_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                 int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls, int timelimit,
                 int sizelimit, int* msgidp) noexcept {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (base == nullptr) base = "";
  if (filter == nullptr) filter = kDefaultFilter;
  if (msgidp == nullptr || static_cast<unsigned>(scope) > LDAP_SCOPE_SUBTREE || sizelimit < -1) {
    return record_error(ld, LDAP_PARAM_ERROR);
  }

  int msgid = next_message_id(ld);
  *msgidp = msgid;

  // The memory cache may hold the answer already; when it does not, it is
  // told about the search once it is sent, to store what comes back.
  CacheKey key{0, 0, nullptr};
  if (cache_search_key(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, &key) ==
      LDAP_SUCCESS) {
    if (cache_serve_search(ld, msgid, key) == LDAP_SUCCESS) {
      free_cache_key(&key);
      return LDAP_SUCCESS;
    }
  }
  MemBlock key_text(key.text);
  int cached = legacy_cache_search(ld, msgid, base, scope, filter, attrs, attrsonly);
  if (cached != 0) {
    *msgidp = cached;
    return LDAP_SUCCESS;
  }

  BerElement* ber = nullptr;
  int rc = build_search_request(ld, base, scope, filter, attrs, attrsonly, serverctrls, timelimit,
                                sizelimit, msgid, &ber);
  if (rc != LDAP_SUCCESS) return rc;

  int sent = send_initial_request(ld, msgid, LDAP_REQ_SEARCH, base, ber);
  if (key.text != nullptr && sent >= 0) {
    key.text = static_cast<char*>(key_text.release());
    (void)cache_register_search(ld, sent, &key, base);
  }
  *msgidp = sent;
  return sent < 0 ? ldap_get_lderrno(ld, nullptr, nullptr) : LDAP_SUCCESS;
}

int search_sync(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                struct timeval* timeout, int timelimit, int sizelimit, LDAPMessage** res) noexcept {
  if (res != nullptr) *res = nullptr;
  if (is_zero(timeout)) {
    if (ld != nullptr) record_error(ld, LDAP_PARAM_ERROR);
    return LDAP_PARAM_ERROR;
  }
  if (ld != nullptr && res == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  int msgid = -1;
  int rc = start_search(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls,
                        timelimit, sizelimit, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  return wait_for_search(ld, msgid, timeout, res);
}

}  // namespace

// Waits for the whole result of msgid. A wait that runs out abandons the
// search, so the server stops sending and later entries are dropped.
int wait_for_search(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** res) noexcept {
  // Without a time-out of its own the search waits as long as the
  // handle's LDAP_OPT_TIMEOUT allows.
  struct timeval storage;
  if (timeout == nullptr) timeout = sync_timeout(ld, &storage);
  int rc = ldap_result(ld, msgid, 1, timeout, res);
  if (rc == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  // ldap_result returns 0 exactly when its wait ran out; deciding on that
  // rather than on the error state keeps a stale time-out code left by an
  // earlier call from discarding a complete result.
  if (rc == 0) {
    if (*res != nullptr) {
      ldap_msgfree(*res);
      *res = nullptr;
    }
    (void)ldap_abandon(ld, msgid);
    return record_error(ld, LDAP_TIMEOUT);
  }
  return ldap_result2error(ld, *res, 0);
}

int build_search_request(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                         int attrsonly, LDAPControl** serverctrls, int timelimit, int sizelimit,
                         int msgid, BerElement** out) noexcept {
  *out = nullptr;
  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;

  int deref = 0;
  {
    HandleLock guard(ld, LOCK_OPTIONS);
    if (sizelimit == -1) sizelimit = ld->size_limit;
    if (timelimit == -1) timelimit = ld->time_limit;
    deref = ld->deref;
  }

  if (ber_printf(ber, "{it{seeiib", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), base, scope,
                 deref, sizelimit, timelimit, attrsonly != 0 ? 1 : 0) == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  int filter_rc = encode_filter(ber, filter);
  if (filter_rc != 0) {
    ber_free(ber, 1);
    // Running out of memory is not the caller's filter's fault.
    return record_error(ld, filter_rc == kFilterNoMemory ? LDAP_NO_MEMORY : LDAP_FILTER_ERROR);
  }
  if (ber_printf(ber, "{v}}", attrs) == -1) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  rc = put_controls(ld, serverctrls, 1, ber);
  if (rc != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return rc;
  }
  *out = ber;
  return LDAP_SUCCESS;
}

}  // namespace almanac

using almanac::record_error;

extern "C" int LDAP_CALL ldap_search(LDAP* ld, const char* base, int scope, const char* filter,
                                     char** attrs, int attrsonly) {
  int msgid = -1;
  int rc =
      almanac::start_search(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, -1, -1, &msgid);
  return rc == LDAP_SUCCESS ? msgid : -1;
}

extern "C" int LDAP_CALL ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter,
                                         char** attrs, int attrsonly, LDAPControl** serverctrls,
                                         LDAPControl** clientctrls, struct timeval* timeoutp,
                                         int sizelimit, int* msgidp) {
  if (almanac::is_zero(timeoutp)) {
    if (ld != nullptr) record_error(ld, LDAP_PARAM_ERROR);
    return LDAP_PARAM_ERROR;
  }
  return almanac::start_search(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls,
                               almanac::timelimit_for(timeoutp), sizelimit, msgidp);
}

extern "C" int LDAP_CALL ldap_search_ext_s(LDAP* ld, const char* base, int scope,
                                           const char* filter, char** attrs, int attrsonly,
                                           LDAPControl** serverctrls, LDAPControl** clientctrls,
                                           struct timeval* timeoutp, int sizelimit,
                                           LDAPMessage** res) {
  return almanac::search_sync(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeoutp,
                              almanac::timelimit_for(timeoutp), sizelimit, res);
}

extern "C" int LDAP_CALL ldap_search_s(LDAP* ld, const char* base, int scope, const char* filter,
                                       char** attrs, int attrsonly, LDAPMessage** res) {
  return almanac::search_sync(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, -1,
                              -1, res);
}

extern "C" int LDAP_CALL ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter,
                                        char** attrs, int attrsonly, struct timeval* timeout,
                                        LDAPMessage** res) {
  return almanac::search_sync(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, timeout, -1,
                              -1, res);
}
