// almanac-delete: deletes entries named on the command line, in a file
// (-f, one DN per line) or on standard input; with -r each entry's whole
// subtree goes, children first. Built on the library's public API only.
#include <cstdio>
#include <string>
#include <vector>

#include "common/tool.h"
#include "ldap.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-delete";

// Holds the connection, options and controls that every recursive remove call shares, so one
// Deleter serves every DN given.
struct Deleter {
  LDAP* ld = nullptr;
  const ToolOptions* o = nullptr;
  bool recursive = false;
  ControlArray controls;

  // The DNs directly below dn. False after an error (reported).
  int children(const std::string& dn, std::vector<std::string>* out, bool* more) {
    out->clear();
    *more = false;
    // Asking for the attribute "1.1" with attrsonly set returns each child's DN and no values,
    // which is all the deletion needs.
    char* attrs[] = {const_cast<char*>("1.1"), nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", attrs, 1,
                               controls.get(), nullptr, nullptr, 0, &res);
    // A server limit cuts the list short: delete what came and look again.
    if (rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED) {
      *more = true;
      rc = LDAP_SUCCESS;
    }
    if (rc == LDAP_SUCCESS) {
      for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char* child = ldap_get_dn(ld, e);
        if (child != nullptr) out->push_back(child);
        ldap_memfree(child);
      }
      // A limit with nothing returned would make remove list the same empty batch forever, so more
      // is cleared and the loop ends.
      if (*more && out->empty()) *more = false;
    } else {
      report_handle_error(kName, ld, "listing the entries below \"" + dn + "\"", rc);
    }
    ldap_msgfree(res);
    return rc;
  }

  // With -r, a subtree goes children first, because a server refuses to delete an entry that still
  // has entries below it.
  int remove(const std::string& dn) {
    if (recursive) {
      std::vector<std::string> kids;
      bool more = true;
      // Each round deletes one batch and lists again: with a limit of 500 and 1200 children, the
      // rounds return 500, 500, then 200 with more cleared.
      while (more) {
        int rc = children(dn, &kids, &more);
        if (rc != LDAP_SUCCESS) return rc;
        for (const std::string& kid : kids) {
          rc = remove(kid);
          if (rc != LDAP_SUCCESS) return rc;
        }
      }
    }
    // A dry run prints each DN with a "!" prefix and deletes nothing.
    if (o->verbose || o->dry_run)
      std::printf("%sdeleting entry \"%s\"\n", o->dry_run ? "!" : "", dn.c_str());
    if (o->dry_run) return LDAP_SUCCESS;
    int rc = ldap_delete_ext_s(ld, dn.c_str(), controls.get(), nullptr);
    if (rc != LDAP_SUCCESS) report_handle_error(kName, ld, "deleting \"" + dn + "\"", rc);
    return rc;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  Deleter d;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options] [dn...]\n"
      "Deletes the entries named, or those listed one per line in -f file or on\n"
      "standard input.\n"
      "  -r         delete each entry's whole subtree, children first\n";
  spec.common = "HDwWyxvncfMeoZCTKRYUXOQNh";
  spec.flags = "r";
  spec.valued = "";
  spec.handle = [&](char, const char*) -> std::string {
    d.recursive = true;
    return "";
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;

  std::vector<std::string> dns;
  if (!operands_or_lines(kName, o, &dns)) return kUsageError;

  d.o = &o;
  d.controls.add(o.controls);
  // A dry run needs no connection unless -r is given, because children must ask the server what
  // lies below each entry.
  if (!o.dry_run || d.recursive) {
    rc = open_connection(kName, o, &d.ld);
    if (rc != LDAP_SUCCESS) return exit_status(rc);
  }
  // The first failure decides the exit status; with -c the remaining DNs are still tried.
  int first_error = LDAP_SUCCESS;
  for (const std::string& dn : dns) {
    rc = d.remove(dn);
    if (rc != LDAP_SUCCESS) {
      if (first_error == LDAP_SUCCESS) first_error = rc;
      if (!o.continue_on_error) break;
    }
  }
  std::fflush(stdout);
  if (d.ld != nullptr) ldap_unbind(d.ld);
  return exit_status(first_error);
}
