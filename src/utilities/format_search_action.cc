// A template's search action: a filter built from a pattern and a value
// of the entry (or its DN), offered as a link to that search in HTML and
// performed in text, where the DNs it finds are listed.
//
// The filter is built in a fixed buffer. One that does not fit is not
// used at all: a shortened filter would be a different search.

#include <cstring>

#include "core/error_state.h"
#include "core/memory.h"
#include "utilities/format_layout.h"
#include "utilities/format_piece.h"

namespace almanac {
namespace {

constexpr size_t kFilterBufferSize = 256;

// The DNs of the entries in res, sorted, as a new null-terminated array;
// null with *rc set when it cannot be made.
char** found_dns(LDAP* ld, LDAPMessage* res, int count, int* rc) noexcept {
  auto** dns = static_cast<char**>(mem_calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (dns == nullptr) {
    *rc = record_error(ld, LDAP_NO_MEMORY);
    return nullptr;
  }
  int i = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr && i < count;
       e = ldap_next_entry(ld, e)) {
    dns[i] = ldap_get_dn(ld, e);
    if (dns[i] == nullptr) {
      *rc = ldap_get_lderrno(ld, nullptr, nullptr);
      ldap_value_free(dns);
      return nullptr;
    }
    ++i;
  }
  (void)ldap_sort_values(ld, dns, ldap_sort_strcasecmp);
  return dns;
}

int html_action(const FormatOutput& out, const struct ldap_tmplitem* item, const char* base,
                const char* filter) noexcept {
  Piece piece(out.buffer);
  piece.append("<DT><A HREF=\"");
  piece.append_html(out.url_prefix);
  if (base != nullptr) piece.append_url_escaped(base);
  piece.append("??sub?");
  piece.append_url_escaped(filter);
  piece.append("\"><B>");
  piece.append_html(item->ti_label != nullptr ? item->ti_label : "");
  piece.append("</B></A><DD><BR>");
  piece.append(out.eol);
  if (!piece.ok()) return record_error(out.ld, LDAP_NO_MEMORY);
  return piece.write(out.proc, out.parm) < 0 ? LDAP_LOCAL_ERROR : LDAP_SUCCESS;
}

int text_action(const FormatOutput& out, const struct ldap_tmplitem* item, const char* base,
                const char* filter, char* attr) noexcept {
  char* attrs[] = {attr, nullptr};
  struct timeval tv = {kFormatSearchSeconds, 0};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_st(out.ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, &tv, &res);
  int count = res != nullptr ? ldap_count_entries(out.ld, res) : 0;
  if (may_continue(rc) && count > 0) {
    char** dns = found_dns(out.ld, res, count, &rc);
    if (dns != nullptr) {
      rc = write_values(out, dns, item->ti_label, 0, kSyntaxDn);
      ldap_value_free(dns);
    }
  }
  ldap_msgfree(res);
  return rc;
}

}  // namespace

int search_action(const FormatOutput& out, LDAPMessage* entry, const char* dn,
                  const struct ldap_tmplitem* item, const char* base) noexcept {
  char** args = item->ti_args;
  if (args == nullptr || args[0] == nullptr || args[1] == nullptr || args[2] == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  if (std::strcmp(args[0], "-dnb") == 0) return LDAP_PARAM_ERROR;
  char** vals = nullptr;
  const char* value = dn;
  if (std::strcmp(args[0], "-dnt") != 0) {
    vals = ldap_get_values(out.ld, entry, args[0]);
    value = vals != nullptr ? vals[0] : nullptr;
  }
  char filter[kFilterBufferSize];
  int built = ldap_build_filter(filter, sizeof filter, args[1], nullptr, nullptr, nullptr, value,
                                nullptr);
  ldap_value_free(vals);
  if (built != LDAP_SUCCESS) {
    // Too long for the buffer: no search rather than a shortened filter.
    return record_error(out.ld, LDAP_FILTER_ERROR);
  }
  if (out.html()) return html_action(out, item, base, filter);
  return text_action(out, item, base, filter, args[2]);
}

}  // namespace almanac
