// almanac-html: searches an LDAP directory and writes the entries found as
// one HTML page with ldap_entry2html. Built on the library's public API
// only. Values are escaped by the library, so whatever the directory holds
// stays text in the page.
//
// Exit status: 0 when the search succeeded, the LDAP result code when the
// server or the library reported an error, and 2 for a usage error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/tool.h"
#include "ldap.h"

namespace {

constexpr int kUsageError = 2;

const char* const kUsage =
    "usage: almanac-html [options] [filter]\n"
    "  -H host[:port]  the server (default localhost:389)\n"
    "  -b base         base DN of the search (default: the empty DN)\n"
    "  -s scope        base, one or sub (default sub)\n"
    "  -p prefix       URL prefix of the links (default ldap:///)\n"
    "  -h, --help      this help\n"
    "  --version       the versions of the tool, the library, TLS and SASL\n"
    "The filter defaults to (objectclass=*). The page goes to standard output.\n"
    "It reads no client configuration (ldap.conf, ldaprc).\n";

int write_out(void* parm, char* p, int len) {
  return std::fwrite(p, 1, static_cast<size_t>(len), static_cast<FILE*>(parm)) ==
                 static_cast<size_t>(len)
             ? len
             : -1;
}

int usage_error(const char* message) {
  std::fprintf(stderr, "almanac-html: %s\n%s", message, kUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "localhost";
  std::string base;
  std::string prefix = "ldap:///";
  int scope = LDAP_SCOPE_SUBTREE;
  const char* filter = "(objectclass=*)";
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    char opt = argv[i][1];
    if (std::strcmp(argv[i], "--version") == 0) {
      almanac_tools::print_version("almanac-html");
      return 0;
    }
    if (opt == 'h' || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strchr("Hbsp", opt) == nullptr || argv[i][2] != '\0')
      return usage_error(("unknown option: " + std::string(argv[i])).c_str());
    if (i + 1 >= argc) return usage_error("option needs a value");
    const char* value = argv[++i];
    if (opt == 'H') host = value;
    if (opt == 'b') base = value;
    if (opt == 'p') prefix = value;
    if (opt == 's') {
      if (std::strcmp(value, "base") == 0) {
        scope = LDAP_SCOPE_BASE;
      } else if (std::strcmp(value, "one") == 0) {
        scope = LDAP_SCOPE_ONELEVEL;
      } else if (std::strcmp(value, "sub") == 0) {
        scope = LDAP_SCOPE_SUBTREE;
      } else {
        return usage_error("scope must be base, one or sub");
      }
    }
  }
  if (i < argc) filter = argv[i++];
  if (i < argc) return usage_error("too many arguments");

  LDAP* ld = ldap_init(host.c_str(), 0);
  if (ld == nullptr) return usage_error("the host does not read");
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, base.c_str(), scope, filter, nullptr, 0, &res);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "almanac-html: %s\n", ldap_err2string(rc));
    ldap_msgfree(res);
    ldap_unbind(ld);
    return rc;
  }
  (void)ldap_sort_entries(ld, &res, nullptr, [](const char* a, const char* b) {
    const char* x[] = {a};
    const char* y[] = {b};
    return ldap_sort_strcasecmp(x, y);
  });
  std::fputs("<HTML>\n<HEAD>\n<TITLE>Directory entries</TITLE>\n</HEAD>\n<BODY>\n", stdout);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr && rc == LDAP_SUCCESS;
       e = ldap_next_entry(ld, e)) {
    // Body only (option 0x2): this page has its own header and footer.
    rc = ldap_entry2html(ld, nullptr, e, nullptr, nullptr, nullptr, write_out, stdout,
                         const_cast<char*>("\n"), 0, 0x2, const_cast<char*>(base.c_str()),
                         const_cast<char*>(prefix.c_str()));
  }
  std::fputs("</BODY>\n</HTML>\n", stdout);
  if (rc != LDAP_SUCCESS) std::fprintf(stderr, "almanac-html: %s\n", ldap_err2string(rc));
  ldap_msgfree(res);
  ldap_unbind(ld);
  return rc;
}
