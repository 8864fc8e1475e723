// almanac-compare: asks the server whether an entry holds a value. Prints
// TRUE or FALSE and exits 6 (compareTrue) or 5 (compareFalse); any other
// exit code is an error. Built on the library's public API only.
#include <cstdio>
#include <string>

#include "common/ldif_reader.h"
#include "common/tool.h"
#include "ldap.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-compare";

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  bool quiet = false;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options] dn attr:value\n"
      "       (attr::base64 for a value in base64)\n"
      "  -z         print nothing; only the exit code tells (6 true, 5 false)\n";
  spec.common = "HDwWyxvMeoZCTKRYUXOQNh";
  spec.flags = "z";
  spec.valued = "";
  // The handler is reached only through -z, the one option listed in spec.flags, so the letter and
  // value are ignored.
  spec.handle = [&](char, const char*) -> std::string {
    quiet = true;
    return "";
  };
  int rc = parse_tool_options(argc, argv, spec, &o);
  // A non-negative result is an exit status to return at once; only a negative one means the
  // options were read and the tool should go on.
  if (rc >= 0) return rc;
  if (o.operands.size() != 2) return usage_error(kName, "expected a DN and attr:value");
  const std::string& dn = o.operands[0];
  const std::string& assertion = o.operands[1];
  // The assertion splits at its first colon, so "cn:a:b" compares cn with "a:b", and a leading
  // colon leaves no attribute name.
  size_t colon = assertion.find(':');
  if (colon == std::string::npos || colon == 0)
    return usage_error(kName, "expected attr:value, not " + assertion);
  std::string attr = assertion.substr(0, colon);
  std::string value;
  // A doubled colon, as in "cn::Zm9v", takes the text after both colons as base64 and compares the
  // decoded bytes.
  if (colon + 1 < assertion.size() && assertion[colon + 1] == ':') {
    if (!base64_decode(assertion.substr(colon + 2), &value))
      return usage_error(kName, "the value is not base64");
  } else {
    value = assertion.substr(colon + 1);
  }

  LDAP* ld = nullptr;
  rc = open_connection(kName, o, &ld);
  if (rc != LDAP_SUCCESS) return exit_status(rc);
  ControlArray controls(o.controls);
  struct berval bv = berval_of(value);
  rc = ldap_compare_ext_s(ld, dn.c_str(), attr.c_str(), &bv, controls.get(), nullptr);
  // compareTrue and compareFalse are the two answers; any other code, even LDAP_SUCCESS, is
  // reported as a failed compare.
  if (rc == LDAP_COMPARE_TRUE || rc == LDAP_COMPARE_FALSE) {
    if (!quiet) std::printf("%s\n", rc == LDAP_COMPARE_TRUE ? "TRUE" : "FALSE");
  } else {
    report_handle_error(kName, ld, "compare failed", rc);
  }
  std::fflush(stdout);
  ldap_unbind(ld);
  return exit_status(rc);
}
