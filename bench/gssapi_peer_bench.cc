// Side-by-side Kerberos benchmark: a GSSAPI bind on a new handle, then a
// subtree search read through the bind's confidentiality layer. This one
// source builds twice: as bench_gssapi_peer against Almanac (by the normal
// bench build) and as peer_openldap_gssapi against the distribution's
// OpenLDAP client library (by bench/peer/CMakeLists.txt), with only calls
// both libraries share, so the two binaries do the same work against the
// same server.
//
//   bench_gssapi_peer serve N   starts a Kerberos realm on loopback and a
//                               private slapd holding N generated people
//                               mapped from the realm's principals, gets a
//                               ticket for person 0, prints
//                               "URL BASE COUNT KRB5_CONFIG KRB5CCNAME" on
//                               one line and runs until its standard input
//                               closes.
//   <binary> run URL BASE ROUNDS
//                               with KRB5_CONFIG and KRB5CCNAME set as
//                               printed: ROUNDS times a new handle, a
//                               GSSAPI bind (the host name as given), a
//                               subtree search of everything with every
//                               entry walked, and an unbind. Prints one line
//                               of figures: client CPU (user + system) and
//                               wall time for all rounds, entries, layer
//                               strength.
//
// scripts/bench-gssapi.sh runs both binaries alternately and prints medians.

#define LDAP_DEPRECATED 1

#include <sasl/sasl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"

#include "support/ber_bytes.cc"
#include "support/krb5_realm.cc"
#include "support/ldif_gen.cc"
#include "support/slapd_fixture.cc"
#include "support/slapd_tls.cc"

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

int no_prompts(LDAP*, unsigned, void*, void* interact) {
  for (auto* p = static_cast<sasl_interact_t*>(interact); p->id != SASL_CB_LIST_END; ++p) {
    const char* v = p->defresult != nullptr ? p->defresult : "";
    p->result = v;
    p->len = static_cast<unsigned>(std::strlen(v));
  }
  return LDAP_SUCCESS;
}

struct Result {
  long entries = 0;
  long values = 0;
  unsigned long ssf = 0;
  bool ok = true;
};

// Kept out of line so callgrind can count exactly these calls
// (--toggle-collect='*gssapi_round*').
[[gnu::noinline]] void gssapi_round(const std::string& url, const std::string& base, Result* r) {
  std::string host = url.substr(url.find("//") + 2);
  LDAP* ld = ldap_init(host.c_str(), 0);
  if (ld == nullptr) {
    r->ok = false;
    return;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // The service principal from the host as given, in both libraries.
  ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
  if (ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                   no_prompts, nullptr) != LDAP_SUCCESS) {
    r->ok = false;
    ldap_unbind(ld);
    return;
  }
  // One library gives the strength in an unsigned int, the other in a
  // wider integer: a zeroed unsigned long holds either (little-endian).
  (void)ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &r->ssf);
  int msgid = -1;
  if (ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr, nullptr,
                      nullptr, LDAP_NO_LIMIT, &msgid) != LDAP_SUCCESS) {
    r->ok = false;
  }
  while (r->ok) {
    LDAPMessage* m = nullptr;
    int type = ldap_result(ld, msgid, 0, nullptr, &m);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, m, &ber); a != nullptr;
           a = ldap_next_attribute(ld, m, ber)) {
        struct berval** v = ldap_get_values_len(ld, m, a);
        r->values += ldap_count_values_len(v);
        ldap_value_free_len(v);
        ldap_memfree(a);
      }
      if (ber != nullptr) ber_free(ber, 0);
      ++r->entries;
      ldap_msgfree(m);
      continue;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      if (ldap_result2error(ld, m, 1) != LDAP_SUCCESS) r->ok = false;
      break;
    }
    ldap_msgfree(m);
    if (type <= 0) r->ok = false;
  }
  ldap_unbind(ld);
}

int serve(long n) {
  almanac_test::Krb5Realm realm;
  if (!realm.start() ||
      !realm.add_user(almanac_test::person_uid(0), almanac_test::person_password(0)) ||
      !realm.kinit(almanac_test::person_uid(0), almanac_test::person_password(0))) {
    std::fprintf(stderr, "serve: the Kerberos realm could not start: %s\n", realm.error().c_str());
    return 1;
  }
  almanac_test::SlapdOptions options;
  options.people.count = n;
  options.ipv6 = false;
  options.sasl.enabled = true;
  options.sasl.kerberos_realm = almanac_test::Krb5Realm::kRealm;
  options.environment = realm.slapd_environment();
  almanac_test::SlapdServer server(options);
  if (!server.start()) {
    std::fprintf(stderr, "serve: slapd could not start: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s %s %ld %s FILE:%s/ccache\n", server.url().c_str(), server.base_dn().c_str(),
              almanac_test::total_entries(server.people()) + 1, realm.config_path().c_str(),
              realm.dir().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atol(argv[2]));
  if (argc != 5 || std::strcmp(argv[1], "run") != 0) {
    std::fprintf(stderr,
                 "usage: bench_gssapi_peer serve N\n"
                 "       <binary> run URL BASE ROUNDS   (KRB5_CONFIG, KRB5CCNAME set)\n");
    return 2;
  }
  const std::string url = argv[2];
  const std::string base = argv[3];
  const long rounds = std::atol(argv[4]);
  // One round first, outside the clock: the service ticket is then in the
  // cache for both libraries, and the libraries are loaded.
  Result warm;
  gssapi_round(url, base, &warm);
  Result r;
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds && r.ok; ++i) gssapi_round(url, base, &r);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  std::printf("case=gssapi ok=%d rounds=%ld wall=%.4f cpu=%.4f entries=%ld values=%ld ssf=%lu\n",
              warm.ok && r.ok ? 1 : 0, rounds, wall, cpu, r.entries, r.values, r.ssf);
  return warm.ok && r.ok ? 0 : 1;
}
