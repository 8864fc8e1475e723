// almanac-modrdn: renames entries: "dn newrdn" pairs on the command line,
// or pairs of lines (the DN, then its new RDN) in -f file or on standard
// input. Built on the library's public API only.
#include <cstdio>
#include <string>
#include <vector>

#include "common/tool.h"
#include "ldap.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-modrdn";

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  bool delete_old = false;
  bool has_superior = false;
  std::string superior;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options] [dn newrdn]\n"
      "Renames an entry, or each entry of -f file / standard input, given as a\n"
      "line with the DN followed by a line with the new RDN.\n"
      "  -r         remove the old RDN values from the entry\n"
      "  -s dn      move the entry under this new superior\n";
  spec.common = "HDwWyxvncfMeoZCTKRYUXOQNh";
  spec.flags = "r";
  spec.valued = "s";
  // Only -r and -s reach this handler; -r takes no value, so any other letter is -s and carries
  // the new superior DN.
  spec.handle = [&](char letter, const char* value) -> std::string {
    if (letter == 'r') {
      delete_old = true;
    } else {
      has_superior = true;
      superior = value;
    }
    return "";
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;

  std::vector<std::string> items;
  if (!operands_or_lines(kName, o, &items)) return kUsageError;
  // Items come in DN, new-RDN pairs, so an odd count, such as three lines, leaves the last DN
  // without an RDN and is a usage error.
  if (items.size() % 2 != 0) return usage_error(kName, "every DN needs a new RDN after it");

  LDAP* ld = nullptr;
  // A dry run opens no connection; ld stays null and the loop skips the rename before it is used.
  if (!o.dry_run) {
    rc = open_connection(kName, o, &ld);
    if (rc != LDAP_SUCCESS) return exit_status(rc);
  }
  ControlArray controls(o.controls);
  int first_error = LDAP_SUCCESS;
  // Steps two items at a time: items[k] is the DN and items[k+1] its new RDN.
  for (size_t k = 0; k < items.size(); k += 2) {
    const std::string& dn = items[k];
    const std::string& rdn = items[k + 1];
    if (o.verbose || o.dry_run) {
      std::printf("%smodifying rdn of entry \"%s\" to \"%s\"\n", o.dry_run ? "!" : "", dn.c_str(),
                  rdn.c_str());
    }
    if (o.dry_run) continue;
    // Passing a null superior keeps the entry under its current parent; the last-but-two argument
    // decides whether the old RDN values are removed.
    rc = ldap_rename_s(ld, dn.c_str(), rdn.c_str(), has_superior ? superior.c_str() : nullptr,
                       delete_old ? 1 : 0, controls.get(), nullptr);
    if (rc != LDAP_SUCCESS) {
      report_handle_error(kName, ld, "renaming \"" + dn + "\"", rc);
      // Only the first failure sets the exit status; with -c the remaining pairs are still
      // renamed.
      if (first_error == LDAP_SUCCESS) first_error = rc;
      if (!o.continue_on_error) break;
    }
  }
  std::fflush(stdout);
  // ld is null only in a dry run, when no connection was opened.
  if (ld != nullptr) ldap_unbind(ld);
  return exit_status(first_error);
}
