// Searches described by an LDAP URL: the base, scope, filter and attributes
// come from the URL, and the request goes to the server the URL names (or
// to the handle's default host when it names none) on a connection of its
// own. URL searches go straight to the server: neither the memory cache nor
// the application's legacy cache is consulted.

#include "utilities/url_search.h"

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/request.h"
#include "operations/search.h"

namespace almanac {
namespace {

constexpr int kPlainPort = 389;
constexpr int kSecurePort = 636;

}  // namespace

ServerEndpoint* url_endpoint(LDAP* ld, const LDAPURLDesc* url) noexcept {
  auto* e = static_cast<ServerEndpoint*>(mem_calloc(1, sizeof(ServerEndpoint)));
  if (e == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return nullptr;
  }
  bool secure = (url->lud_options & LDAP_URL_OPT_SECURE) != 0;
  e->flags = secure ? ENDPOINT_SECURE : 0;
  HandleLock options(ld, LOCK_OPTIONS);
  const char* host = url->lud_host != nullptr ? url->lud_host : ld->default_host;
  if (host != nullptr) {
    e->host = duplicate_string(host);
    if (e->host == nullptr) {
      mem_free(e);
      record_error(ld, LDAP_NO_MEMORY);
      return nullptr;
    }
  }
  if (url->lud_port != 0) {
    e->port = url->lud_port;
  } else if (url->lud_host == nullptr) {
    e->port = ld->default_port;
  } else {
    e->port = secure ? kSecurePort : kPlainPort;
  }
  return e;
}

namespace {

// Owns a parsed URL for the length of one call.
class UrlHolder {
 public:
  UrlHolder() = default;
  UrlHolder(const UrlHolder&) = delete;
  UrlHolder& operator=(const UrlHolder&) = delete;
  ~UrlHolder() { ldap_free_urldesc(desc_); }
  LDAPURLDesc** out() { return &desc_; }
  const LDAPURLDesc* get() const { return desc_; }

 private:
  LDAPURLDesc* desc_ = nullptr;
};

int url_search(LDAP* ld, const char* url, int attrsonly) {
  if (ld == nullptr) return -1;
  UrlHolder parsed;
  if (ldap_url_parse(url, parsed.out()) != 0) {
    record_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  const LDAPURLDesc* u = parsed.get();

  int msgid = next_message_id(ld);
  BerElement* ber = nullptr;
  if (build_search_request(ld, u->lud_dn != nullptr ? u->lud_dn : "", u->lud_scope, u->lud_filter,
                           u->lud_attrs, attrsonly, nullptr, -1, -1, msgid, &ber) != LDAP_SUCCESS) {
    return -1;
  }
  ServerEndpoint* endpoint = url_endpoint(ld, u);
  if (endpoint == nullptr) {
    ber_free(ber, 1);
    return -1;
  }
  // The engine takes the element and the endpoint from here on, and binds
  // a new connection through the rebind callback when one is set.
  return send_server_request(ld, ber, msgid, nullptr, endpoint, nullptr, nullptr, 1);
}

// Starts the search and waits for all of its result. A wait that runs out
// abandons the search, so the server stops sending.
int url_search_wait(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                    LDAPMessage** res) {
  if (res != nullptr) *res = nullptr;
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (res == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  int msgid = url_search(ld, url, attrsonly);
  if (msgid == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  return wait_for_search(ld, msgid, timeout, res);
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_url_search(LDAP* ld, const char* url, int attrsonly) {
  return almanac::url_search(ld, url, attrsonly);
}

extern "C" int LDAP_CALL ldap_url_search_s(LDAP* ld, const char* url, int attrsonly, LDAPMessage** res) {
  return almanac::url_search_wait(ld, url, attrsonly, nullptr, res);
}

extern "C" int LDAP_CALL ldap_url_search_st(LDAP* ld, const char* url, int attrsonly,
                                            struct timeval* timeout, LDAPMessage** res) {
  if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0) {
    // A zero time-out could never see a result; it is refused outright.
    if (ld != nullptr) almanac::record_error(ld, LDAP_PARAM_ERROR);
    if (res != nullptr) *res = nullptr;
    return LDAP_PARAM_ERROR;
  }
  return almanac::url_search_wait(ld, url, attrsonly, timeout, res);
}
