// Parses arbitrary text as an LDAP URL with every parser form, and checks
// that a successful parse gives a record whose strings stay within the
// length of the input.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(LDAPURLDesc* d, size_t limit) {
  if (d == nullptr) return;
  if (d->lud_host != nullptr && std::strlen(d->lud_host) > limit) std::abort();
  if (d->lud_dn != nullptr && std::strlen(d->lud_dn) > limit) std::abort();
  if (d->lud_attrs != nullptr) {
    for (char** a = d->lud_attrs; *a != nullptr; ++a) {
      if (std::strlen(*a) > limit) std::abort();
    }
  }
  if (d->lud_filter != nullptr) (void)std::strlen(d->lud_filter);
  if (d->lud_scope < -1 || d->lud_scope > 2) std::abort();
  if (d->lud_port < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* url = text.c_str();
  size_t len = std::strlen(url);
  (void)ldap_is_ldap_url(url);

  LDAPURLDesc* d = nullptr;
  int rc = ldap_url_parse(url, &d);
  if ((rc == 0) != (d != nullptr)) std::abort();
  check(d, len);
  ldap_free_urldesc(d);

  for (int dn_required = 0; dn_required <= 1; ++dn_required) {
    d = nullptr;
    rc = ldap_url_parse_no_defaults(url, &d, dn_required);
    if ((rc == 0) != (d != nullptr)) std::abort();
    check(d, len);
    ldap_free_urldesc(d);
  }
  return 0;
}
