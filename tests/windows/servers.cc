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
//   ALMANAC_WIN_A_TLS_PORT  server A's ldaps port (it takes StartTLS too,
//                         and SASL: SCRAM, PLAIN, and EXTERNAL with the
//                         test PKI's client certificate, CN=alice,O=Test,
//                         mapped to person 1)
//   ALMANAC_WIN_PKI       the test PKI's directory (slapd_tls.h)
//   ALMANAC_WIN_SCRAM_USER, ALMANAC_WIN_SCRAM_PASSWORD  a person of A
//   ALMANAC_WIN_EXPIRED_PORT, ALMANAC_WIN_WRONGHOST_PORT,
//   ALMANAC_WIN_UNKNOWNCA_PORT  ldaps ports of servers presenting the
//                         expired, wrong-name and unknown-CA certificates
//   ALMANAC_WIN_CUT_HANDSHAKE_PORT, ALMANAC_WIN_CUT_RECORD_PORT  proxies to
//                         A's ldaps port that cut every connection after
//                         kCutInHandshake and kCutInRecords bytes to the
//                         client: inside the server's first handshake
//                         flight, and inside a TLS record of a search
// Everything listens on loopback only; the servers stop when the command
// ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fault_proxy.h"
#include "support/launcher.h"
#include "support/slapd_fixture.h"

namespace {

constexpr long kPeopleA = 10000;
constexpr long kPeopleB = 50;
// The server's first flight (hello, certificate) is over a kilobyte; a
// search of A's people is megabytes of records of up to 16 KiB each.
constexpr long kCutInHandshake = 200;
constexpr long kCutInRecords = 100000;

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
  oa.sasl.enabled = true;
  oa.tls.enabled = true;
  oa.tls.verify_client = "try";
  oa.global_config.push_back("authz-regexp \"^cn=alice,o=test$\" \"uid=" +
                             almanac_test::person_uid(1) + ",ou=people," + oa.suffix + "\"");
  almanac_test::SlapdServer a(oa);
  if (!b.start() || !a.start()) {
    std::fprintf(stderr, "windows_servers: slapd did not start: %s%s\n", b.error().c_str(),
                 a.error().c_str());
    return 1;
  }
  // Servers with the certificates that must be refused, from A's PKI.
  auto bad_server = [&](const char* cert) {
    almanac_test::SlapdOptions o;
    o.ipv6 = false;
    o.tls.enabled = true;
    o.tls.server_cert = cert;
    o.tls.pki_dir = a.pki_dir();
    return o;
  };
  almanac_test::SlapdServer expired(bad_server("server-expired"));
  almanac_test::SlapdServer wronghost(bad_server("server-wronghost"));
  almanac_test::SlapdServer unknownca(bad_server("server-unknownca"));
  for (almanac_test::SlapdServer* s : {&expired, &wronghost, &unknownca}) {
    if (!s->start()) {
      std::fprintf(stderr, "windows_servers: slapd did not start: %s\n", s->error().c_str());
      return 1;
    }
  }
  almanac_test::FaultPlan handshake_cut;
  handshake_cut.cut_to_client_after = kCutInHandshake;
  almanac_test::FaultPlan record_cut;
  record_cut.cut_to_client_after = kCutInRecords;
  almanac_test::FaultProxy cut_handshake(a.tls_port(), handshake_cut);
  almanac_test::FaultProxy cut_record(a.tls_port(), record_cut);
  for (almanac_test::FaultProxy* p : {&cut_handshake, &cut_record}) {
    if (!p->start()) {
      std::fprintf(stderr, "windows_servers: proxy did not start: %s\n", p->error().c_str());
      return 1;
    }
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
  put("ALMANAC_WIN_A_TLS_PORT", std::to_string(a.tls_port()));
  put("ALMANAC_WIN_PKI", a.pki_dir());
  put("ALMANAC_WIN_SCRAM_USER", almanac_test::person_uid(5));
  put("ALMANAC_WIN_SCRAM_PASSWORD", almanac_test::person_password(5));
  put("ALMANAC_WIN_EXPIRED_PORT", std::to_string(expired.tls_port()));
  put("ALMANAC_WIN_WRONGHOST_PORT", std::to_string(wronghost.tls_port()));
  put("ALMANAC_WIN_UNKNOWNCA_PORT", std::to_string(unknownca.tls_port()));
  put("ALMANAC_WIN_CUT_HANDSHAKE_PORT", std::to_string(cut_handshake.port()));
  put("ALMANAC_WIN_CUT_RECORD_PORT", std::to_string(cut_record.port()));
  int rc = almanac_test::run_command(argv + 1);
  close(silent);
  return rc;
}
