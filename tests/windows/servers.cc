// Starts the servers the Windows integration run talks to, then runs a
// command with their addresses in its environment and returns its exit
// status. Programs under Wine cannot start a Linux slapd themselves, so
// this Linux program does it for them (usage: windows_servers COMMAND...):
//   ALMANAC_WIN_A_PORT    slapd with 10,000 people and a referral object
//                         ou=remote pointing at server B's people
//   ALMANAC_WIN_A_IPV6    1 when server A also listens on [::1]
//   ALMANAC_WIN_B_PORT    slapd with 50 people
//   ALMANAC_WIN_SILENT_PORT  a listener that accepts and never answers
//   ALMANAC_WIN_CLOSED_PORT  a port nothing listens on
//   ALMANAC_WIN_BASE, ALMANAC_WIN_ADMIN_DN, ALMANAC_WIN_ADMIN_PASSWORD
// Everything listens on loopback only; the servers stop when the command
// ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/launcher.h"
#include "support/slapd_fixture.h"

namespace {

constexpr long kPeopleA = 10000;
constexpr long kPeopleB = 50;

void put(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!almanac_test::slapd_available(&why)) {
    std::fprintf(stderr, "windows_servers: %s\n", why.c_str());
    return 1;
  }
  almanac_test::SlapdOptions ob;
  ob.people.count = kPeopleB;
  almanac_test::SlapdServer b(ob);
  almanac_test::SlapdOptions oa;
  oa.people.count = kPeopleA;
  oa.ldif =
      almanac_test::referral_ldif("ou=remote," + oa.suffix, b.url() + "/ou=people," + ob.suffix);
  almanac_test::SlapdServer a(oa);
  if (!b.start() || !a.start()) {
    std::fprintf(stderr, "windows_servers: slapd did not start: %s%s\n", b.error().c_str(),
                 a.error().c_str());
    return 1;
  }
  int silent_port = 0;
  int silent = almanac_test::silent_listener(&silent_port);
  if (silent < 0) {
    std::perror("windows_servers: listener");
    return 1;
  }
  put("ALMANAC_WIN_A_PORT", std::to_string(a.port()));
  put("ALMANAC_WIN_A_IPV6", a.has_ipv6() ? "1" : "0");
  put("ALMANAC_WIN_B_PORT", std::to_string(b.port()));
  put("ALMANAC_WIN_SILENT_PORT", std::to_string(silent_port));
  put("ALMANAC_WIN_CLOSED_PORT", std::to_string(almanac_test::free_port()));
  put("ALMANAC_WIN_BASE", a.base_dn());
  put("ALMANAC_WIN_ADMIN_DN", a.admin_dn());
  put("ALMANAC_WIN_ADMIN_PASSWORD", a.admin_password());
  int rc = almanac_test::run_command(argv + 1);
  close(silent);
  return rc;
}
