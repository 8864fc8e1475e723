// Parses arbitrary text as an LDAP URL with every parser form, and checks
// that a successful parse gives a record whose strings stay within the
// length of the input and that writing the record back
// (ldap_url_desc2str) gives text that parses to the same record. The same
// text is also taken as a server list (ldap_initialize, LDAP_OPT_URI):
// a handle exactly when the list is accepted, and the list read back as
// given.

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

bool same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// desc2str, parsed again, must give the record back.
void check_round_trip(LDAPURLDesc* d) {
  if (d == nullptr) return;
  char* text = ldap_url_desc2str(d);
  if (text == nullptr) std::abort();
  LDAPURLDesc* again = nullptr;
  if (ldap_url_parse_no_defaults(text, &again, 0) != 0) std::abort();
  if (!same(d->lud_host, again->lud_host) || d->lud_port != again->lud_port || !same(d->lud_dn, again->lud_dn) ||
      d->lud_scope != again->lud_scope || !same(d->lud_filter, again->lud_filter) ||
      d->lud_options != again->lud_options) {
    std::abort();
  }
  // A list holding one empty name (from an attribute part that decodes to
  // nothing) is written as no list, which asks for the same.
  auto no_names = [](char** list) { return list == nullptr || (list[0] != nullptr && list[0][0] == '\0' && list[1] == nullptr); };
  char** a = no_names(d->lud_attrs) ? nullptr : d->lud_attrs;
  char** b = no_names(again->lud_attrs) ? nullptr : again->lud_attrs;
  if ((a == nullptr) != (b == nullptr)) std::abort();
  for (; a != nullptr && *a != nullptr; ++a, ++b) {
    if (*b == nullptr || std::strcmp(*a, *b) != 0) std::abort();
  }
  if (a != nullptr && *b != nullptr) std::abort();
  ldap_free_urldesc(again);
  ldap_memfree(text);
}

void check_server_list(const char* text) {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, text);
  if ((rc == LDAP_SUCCESS) != (ld != nullptr)) std::abort();
  if (rc != LDAP_SUCCESS && rc != LDAP_PARAM_ERROR && rc != LDAP_NO_MEMORY) std::abort();
  if (ld == nullptr) return;
  char* back = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_URI, &back) != 0 || !same(back, text)) std::abort();
  ldap_memfree(back);
  // The option takes the same lists.
  if (ldap_set_option(ld, LDAP_OPT_URI, text) != 0) std::abort();
  ldap_unbind_ext_s(ld, nullptr, nullptr);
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
    if (dn_required == 0) check_round_trip(d);
    ldap_free_urldesc(d);
  }
  check_server_list(url);
  return 0;
}
