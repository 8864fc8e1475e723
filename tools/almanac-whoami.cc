// almanac-whoami: binds and asks the server who it takes the connection
// to be (the "Who am I?" extended operation). Prints the authorisation
// identity ("dn:..." or "u:...") or "anonymous". Built on the library's
// public API only.
#include <cstdio>
#include <string>

#include "common/tool.h"
#include "ldap.h"

namespace {

using namespace almanac_tools;

constexpr const char* kName = "almanac-whoami";

}  // namespace

int main(int argc, char** argv) {
  ToolOptions o;
  ToolSpec spec;
  spec.name = kName;
  spec.synopsis =
      "[options]\n"
      "Prints the identity the server gives the connection after the bind.\n";
  spec.common = "HDwWyxvnMeoZCTKRYUXOQNh";
  spec.flags = "";
  spec.valued = "";
  spec.handle = [](char, const char*) -> std::string { return ""; };
  int rc = parse_tool_options(argc, argv, spec, &o);
  if (rc >= 0) return rc;
  if (!o.operands.empty()) return usage_error(kName, "unexpected argument: " + o.operands[0]);
  if (o.dry_run) return 0;

  LDAP* ld = nullptr;
  rc = open_connection(kName, o, &ld);
  if (rc != LDAP_SUCCESS) return exit_status(rc);
  ControlArray controls(o.controls);
  struct berval* authzid = nullptr;
  rc = ldap_whoami_s(ld, &authzid, controls.get(), nullptr);
  // The call succeeds whenever a response came; the server's answer is in
  // the handle's error state.
  if (rc == LDAP_SUCCESS) rc = ldap_get_lderrno(ld, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) {
    if (authzid != nullptr && authzid->bv_len > 0) {
      std::printf("%.*s\n", static_cast<int>(authzid->bv_len), authzid->bv_val);
    } else {
      std::printf("anonymous\n");
    }
  } else {
    report_handle_error(kName, ld, "who am I failed", rc);
  }
  ber_bvfree(authzid);
  std::fflush(stdout);
  ldap_unbind(ld);
  return exit_status(rc);
}
