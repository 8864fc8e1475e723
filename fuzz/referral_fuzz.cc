// Rewrites stored requests for a referral URL taken from the input, as a
// server could send it. The first input byte picks the request (search,
// bind, delete, modify) and whether the URL came as a continuation
// reference; the rest is the URL. Whatever the URL, a rewrite either fails
// with a code or gives one well-formed message: a SEQUENCE holding the new
// message ID, the same operation tag and the same controls.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/referral.h"
#include "ldap.h"

namespace {

BerElement* stored_request(int kind) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return nullptr;
  int rc;
  switch (kind) {
    case 0:
      rc = ber_printf(ber, "{it{seeiib{ss}{s}}", 7, static_cast<ber_tag_t>(LDAP_REQ_SEARCH),
                      "dc=example,dc=com", LDAP_SCOPE_ONELEVEL, 0, 10, 5, 0, "cn", "x", "cn");
      break;
    case 1:
      rc = ber_printf(ber, "{it{ists}", 7, static_cast<ber_tag_t>(LDAP_REQ_BIND), 3, "cn=admin",
                      static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE), "secret");
      break;
    case 2:
      rc = ber_printf(ber, "{its", 7, static_cast<ber_tag_t>(LDAP_REQ_DELETE),
                      "cn=gone,dc=example,dc=com");
      break;
    default:
      rc = ber_printf(ber, "{it{s{{e{s{s}}}}}", 7, static_cast<ber_tag_t>(LDAP_REQ_MODIFY),
                      "cn=x,dc=example,dc=com", LDAP_MOD_REPLACE, "cn", "y");
      break;
  }
  // One control after the operation, as put_controls writes it.
  if (rc != -1) rc = ber_printf(ber, "t{{sbo}}}", static_cast<ber_tag_t>(0xA0), "1.2.3", 1, "v", 1);
  if (rc == -1) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_reset(ber, 1);
  return ber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] & 3;
  const bool continuation = (data[0] & 4) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  LDAPURLDesc* url = nullptr;
  if (ldap_url_parse_no_defaults(text.c_str(), &url, 0) != 0 || url == nullptr) return 0;
  LDAP* ld = ldap_init("127.0.0.1", 389);
  BerElement* stored = stored_request(kind);
  if (ld != nullptr && stored != nullptr) {
    BerElement* out = nullptr;
    int rc = almanac::reencode_request(ld, stored, url, 99, continuation, &out);
    if (rc == LDAP_SUCCESS) {
      ber_reset(out, 1);
      ber_len_t len = 0;
      ber_int_t id = 0;
      char* dn = nullptr;
      if (ber_skip_tag(out, &len) != LBER_SEQUENCE || ber_get_int(out, &id) == LBER_ERROR ||
          id != 99)
        std::abort();
      ber_tag_t op = ber_peek_tag(out, &len);
      ber_tag_t expected[] = {LDAP_REQ_SEARCH, LDAP_REQ_BIND, LDAP_REQ_DELETE, LDAP_REQ_MODIFY};
      if (op != expected[kind]) std::abort();
      if (kind == 2) {
        if (ber_get_stringa(out, &dn) == LBER_ERROR) std::abort();
      } else {
        ber_int_t number = 0;
        if (ber_skip_tag(out, &len) == LBER_ERROR) std::abort();
        if (kind == 1 && ber_get_int(out, &number) == LBER_ERROR) std::abort();
        if (ber_get_stringa(out, &dn) == LBER_ERROR) std::abort();
        if (kind == 0 && ber_scanf(out, "e", &number) == LBER_ERROR) std::abort();
        if (kind == 0 && url->lud_scope != -1 && number != url->lud_scope) std::abort();
      }
      if (url->lud_dn != nullptr && std::strcmp(dn, url->lud_dn) != 0) std::abort();
      ldap_memfree(dn);
      ber_free(out, 1);
    } else if (rc != LDAP_LOCAL_ERROR && rc != LDAP_NO_MEMORY) {
      std::abort();
    }
  }
  if (stored != nullptr) ber_free(stored, 1);
  if (ld != nullptr) ldap_unbind(ld);
  ldap_free_urldesc(url);
  return 0;
}
