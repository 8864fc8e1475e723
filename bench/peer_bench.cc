// Side-by-side client benchmark. This one source builds twice: as
// bench_peer against Almanac (by the normal bench build) and as
// peer_openldap against the distribution's OpenLDAP client library (by
// bench/peer/CMakeLists.txt), using only calls both libraries share, so the
// two binaries do exactly the same work against the same server.
//
//   bench_peer serve-resume PKI  starts a TLS server that resumes sessions
//                                and answers binds and searches (the root
//                                DSE as one entry); prints "LDAPS_URL
//                                CA_FILE" (for newconn)
//   bench_peer serve N [tls]     starts a private slapd holding N generated
//                                people, prints "URL BASE COUNT" on one line
//                                (with tls: then "LDAPS_URL CA_FILE") and
//                                runs until its standard input closes.
//   <binary> run CASE URL BASE N [ARG]
//                                runs one case once and prints one line of
//                                figures (see print_result).
//
// Cases:
//   whole      subtree search of everything with ldap_search_ext_s, then
//              every entry, attribute and value walked
//   stream     the same search read one message at a time with ldap_result,
//              each entry walked and freed at once
//   base       ARG (10000) base-scope searches of single entries in turn
//   compare    ARG (10000) compares in turn
//   modify     ARG (10000) modifications in turn (bound as the root DN)
//   async      10000 base searches with ARG (64) of them in flight on one
//              handle, collected with ldap_result(LDAP_RES_ANY)
//   sasl       the stream case through a DIGEST-MD5 confidentiality layer
//              (bound as the first person; the clock starts after the bind)
//   scram      ARG (100) SCRAM-SHA-256 binds in turn, each on a new handle
//              (wall / ops is the bind latency)
//   connect    ARG (200) new connections in turn, each bound anonymously
//              and unbound: on an ldaps URL, the cost of a TLS handshake
//   newconn    ARG (1000) times: new handle, anonymous bind, base search of
//              the root DSE, unbind (a program that connects per request).
//              Almanac takes the CA file on its defaults, as the peer does
//              from LDAPTLS_CACERT; BENCH_TLS_SESSION_CACHE=0 turns its
//              session resumption off
//
// An ldaps:// URL makes every case run over TLS; the CA file comes from
// LDAPTLS_CACERT, which the peer library reads by itself.
//
// scripts/bench.sh runs the cases alternately with both binaries and prints
// medians; one process per run keeps each run's peak memory its own.

#define LDAP_DEPRECATED 1

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sasl/sasl.h>

#include "ldap.h"

// The generated data set recomputes the names of the entries; the server
// fixture is only used by "serve".
#include "support/ber_bytes.cc"
#include "support/ldif_gen.cc"
#include "support/posix/socket.cc"
#include "support/slapd_fixture.cc"
#include "support/slapd_tls.cc"
#include "support/connection_threads.cc"
#include "support/tls_name_server.cc"
#include "support/tls_server_context.cc"

namespace {

// Set by "newconn": the TLS settings are on the defaults.
bool g_global_tls = false;

const char* const kAdminPassword = almanac_test::kDefaultAdminPassword;

struct Result {
  long entries = 0;
  long values = 0;
  long ops = 0;
  bool ok = true;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Reads everything of one entry, as an application printing it would.
void walk_entry(LDAP* ld, LDAPMessage* e, Result* r) {
  char* dn = ldap_get_dn(ld, e);
  if (dn == nullptr) r->ok = false;
  ldap_memfree(dn);
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld, e, ber)) {
    struct berval** v = ldap_get_values_len(ld, e, a);
    r->values += ldap_count_values_len(v);
    ldap_value_free_len(v);
    ldap_memfree(a);
  }
  if (ber != nullptr) ber_free(ber, 0);
  ++r->entries;
}

LDAP* open_handle(const std::string& url, bool as_admin, const std::string& base) {
  // host:port from ldap://host:port, so the classic ldap_init works in both.
  std::string host = url.substr(url.find("//") + 2);
  const bool secure = url.rfind("ldaps://", 0) == 0;
  LDAP* ld = nullptr;
#ifdef ALMANAC_LDAP_H  // Almanac's header
  ld = ldap_init(host.c_str(), 0);
  if (ld != nullptr && secure) {
    ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
    const char* ca = std::getenv("LDAPTLS_CACERT");
    if (ca != nullptr && !g_global_tls) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca);
  }
#else  // the peer: its own way to an ldaps server
  if (secure) {
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) ld = nullptr;
  } else {
    ld = ldap_init(host.c_str(), 0);
  }
#endif
  if (ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  std::string who = as_admin ? "cn=admin," + base : "";
  const char* pw = as_admin ? kAdminPassword : "";
  if (ldap_simple_bind_s(ld, who.c_str(), pw) != LDAP_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

// Kept out of line so callgrind can count exactly these calls
// (--toggle-collect='*search_whole*').
[[gnu::noinline]] void search_whole(LDAP* ld, const std::string& base, Result* r) {
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr,
                             nullptr, nullptr, LDAP_NO_LIMIT, &res);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e))
    walk_entry(ld, e, r);
  ldap_msgfree(res);
  if (rc != LDAP_SUCCESS) r->ok = false;
}

[[gnu::noinline]] void search_stream(LDAP* ld, const std::string& base, Result* r) {
  int msgid = -1;
  if (ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr, nullptr,
                      nullptr, LDAP_NO_LIMIT, &msgid) != LDAP_SUCCESS) {
    r->ok = false;
    return;
  }
  for (;;) {
    LDAPMessage* m = nullptr;
    int type = ldap_result(ld, msgid, 0, nullptr, &m);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      walk_entry(ld, m, r);
      ldap_msgfree(m);
      continue;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      if (ldap_result2error(ld, m, 1) != LDAP_SUCCESS) r->ok = false;
      return;
    }
    ldap_msgfree(m);
    if (type <= 0) {
      r->ok = false;
      return;
    }
  }
}

std::vector<std::string> people_dns(const std::string& base, long n, long ops) {
  almanac_test::PeopleSet set;
  set.suffix = base;
  set.count = n;
  std::vector<std::string> dns;
  dns.reserve(static_cast<size_t>(ops));
  for (long i = 0; i < ops; ++i) dns.push_back(almanac_test::person_dn(set, (i * 7919) % n));
  return dns;
}

[[gnu::noinline]] void base_searches(LDAP* ld, const std::vector<std::string>& dns, Result* r) {
  for (const std::string& dn : dns) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                               nullptr, nullptr, LDAP_NO_LIMIT, &res);
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (rc != LDAP_SUCCESS || e == nullptr) r->ok = false;
    if (e != nullptr) walk_entry(ld, e, r);
    ldap_msgfree(res);
    ++r->ops;
  }
}

[[gnu::noinline]] void compares(LDAP* ld, const std::vector<std::string>& dns, Result* r) {
  struct berval value;
  char person[] = "person";
  value.bv_val = person;
  value.bv_len = sizeof person - 1;
  for (const std::string& dn : dns) {
    int rc = ldap_compare_ext_s(ld, dn.c_str(), "objectClass", &value, nullptr, nullptr);
    if (rc != LDAP_COMPARE_TRUE) r->ok = false;
    ++r->ops;
  }
}

[[gnu::noinline]] void modifies(LDAP* ld, const std::vector<std::string>& dns, Result* r) {
  char type[] = "description";
  long i = 0;
  for (const std::string& dn : dns) {
    std::string text = "benchmark " + std::to_string(i++);
    char* vals[] = {&text[0], nullptr};
    LDAPMod mod;
    std::memset(&mod, 0, sizeof mod);
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = type;
    mod.mod_values = vals;
    LDAPMod* mods[] = {&mod, nullptr};
    if (ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr) != LDAP_SUCCESS) r->ok = false;
    ++r->ops;
  }
}

// Keeps `window` base searches in flight until every DN has been searched,
// collecting whatever arrives with LDAP_RES_ANY.
[[gnu::noinline]] void async_searches(LDAP* ld, const std::vector<std::string>& dns, long window, Result* r) {
  size_t next = 0;
  long outstanding = 0;
  auto send_one = [&]() {
    int msgid = -1;
    if (ldap_search_ext(ld, dns[next].c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                        nullptr, nullptr, LDAP_NO_LIMIT, &msgid) != LDAP_SUCCESS) {
      r->ok = false;
    }
    ++next;
    ++outstanding;
  };
  while (next < dns.size() && outstanding < window) send_one();
  while (outstanding > 0 && r->ok) {
    LDAPMessage* m = nullptr;
    int type = ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &m);
    if (type <= 0) {
      r->ok = false;
      break;
    }
    for (LDAPMessage* e = ldap_first_entry(ld, m); e != nullptr; e = ldap_next_entry(ld, e))
      walk_entry(ld, e, r);
    if (type == LDAP_RES_SEARCH_RESULT) {
      --outstanding;
      ++r->ops;
      if (next < dns.size()) send_one();
    }
    ldap_msgfree(m);
  }
}

// Answers a password mechanism's prompts for person 0 of the data set.
int answer_prompts(LDAP*, unsigned, void*, void* interact) {
  static const std::string uid = almanac_test::person_uid(0);
  static const std::string pw = almanac_test::person_password(0);
  for (auto* p = static_cast<sasl_interact_t*>(interact); p->id != SASL_CB_LIST_END; ++p) {
    const char* v = p->id == SASL_CB_AUTHNAME ? uid.c_str() : p->id == SASL_CB_PASS ? pw.c_str() : p->defresult;
    if (v == nullptr) v = "";
    p->result = v;
    p->len = static_cast<unsigned>(std::strlen(v));
  }
  return LDAP_SUCCESS;
}

LDAP* sasl_handle(const std::string& url, const char* mechanism) {
  std::string host = url.substr(url.find("//") + 2);
  LDAP* ld = ldap_init(host.c_str(), 0);
  if (ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (ldap_sasl_interactive_bind_s(ld, nullptr, mechanism, nullptr, nullptr, 0, answer_prompts, nullptr) !=
      LDAP_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

[[gnu::noinline]] void scram_binds(const std::string& url, long count, Result* r) {
  for (long i = 0; i < count; ++i) {
    LDAP* ld = sasl_handle(url, "SCRAM-SHA-256");
    if (ld == nullptr) {
      r->ok = false;
      return;
    }
    ldap_unbind(ld);
    ++r->ops;
  }
}

// Kept out of line like the others (--toggle-collect='*connects*').
[[gnu::noinline]] void connects(const std::string& url, const std::string& base, long count, Result* r) {
  for (long i = 0; i < count; ++i) {
    LDAP* ld = open_handle(url, false, base);
    if (ld == nullptr) {
      r->ok = false;
      return;
    }
    ldap_unbind(ld);
    ++r->ops;
  }
}

// Kept out of line like the others (--toggle-collect='*new_connections*').
[[gnu::noinline]] void new_connections(const std::string& url, const std::string& base, long count,
                                       Result* r) {
  for (long i = 0; i < count; ++i) {
    LDAP* ld = open_handle(url, false, base);
    if (ld == nullptr) {
      r->ok = false;
      return;
    }
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                               nullptr, nullptr, LDAP_NO_LIMIT, &res);
    if (rc != LDAP_SUCCESS || ldap_count_entries(ld, res) != 1) r->ok = false;
    ldap_msgfree(res);
    ldap_unbind(ld);
    if (!r->ok) return;
    ++r->ops;
  }
}

int serve(long n, bool tls) {
  almanac_test::SlapdOptions options;
  options.people.count = n;
  options.ipv6 = false;
  options.tls.enabled = tls;
  // slapd drops a connection with more than 100 requests pending (1000 once
  // bound); the scaling runs keep up to a few thousand in flight.
  options.global_config = {"conn_max_pending 20000", "conn_max_pending_auth 20000"};
  // The SASL cases bind as generated people through their entries' passwords.
  options.sasl.enabled = true;
  almanac_test::SlapdServer server(options);
  if (!server.start()) {
    std::fprintf(stderr, "serve: slapd could not start: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s %s %ld", server.url().c_str(), server.base_dn().c_str(),
              almanac_test::total_entries(server.people()) + 1);
  if (tls) std::printf(" %s %s/ca.crt", server.ldaps_url().c_str(), server.pki_dir().c_str());
  std::printf("\n");
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

// A TLS server that resumes sessions (TLS 1.3 tickets), for the new
// connection case with resumption: Debian's slapd never resumes. It
// answers every bind and search (the root DSE as one entry) and is the
// same peer for both libraries. PKI_DIR is made once and reused.
int serve_resume(const std::string& pki) {
  std::string why;
  if (access((pki + "/ca.crt").c_str(), R_OK) != 0 && !almanac_test::make_test_pki(pki, &why)) {
    std::fprintf(stderr, "serve-resume: %s\n", why.c_str());
    return 1;
  }
  almanac_test::TlsNameServer::Options options;
  options.default_cert = pki + "/server";
  options.ticket_key = std::string(80, 'k');
  almanac_test::TlsNameServer server(options);
  if (!server.start()) {
    std::fprintf(stderr, "serve-resume: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("ldaps://127.0.0.1:%d %s/ca.crt\n", server.port(), pki.c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: bench_peer serve N [tls]\n"
      "       bench_peer serve-resume PKI_DIR\n"
      "       <binary> run whole|stream|base|compare|modify|async|connect|newconn|sasl|scram URL "
      "BASE N [ARG]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A dropped connection must show as a failed run, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "serve") == 0) {
    return serve(std::atol(argv[2]), argc == 4 && std::strcmp(argv[3], "tls") == 0);
  }
  if (argc == 3 && std::strcmp(argv[1], "serve-resume") == 0) return serve_resume(argv[2]);
  if (argc < 6 || std::strcmp(argv[1], "run") != 0) return usage();
  const std::string which = argv[2];
  const std::string url = argv[3];
  const std::string base = argv[4];
  const long n = std::atol(argv[5]);
  long arg = argc > 6 ? std::atol(argv[6]) : 0;

  std::vector<std::string> dns;
  long ops = 10000;
  if (which == "base" || which == "compare" || which == "modify") {
    if (arg > 0) ops = arg;
  } else if (which == "async") {
    if (arg <= 0) arg = 64;
  } else if (which == "connect") {
    if (arg <= 0) arg = 200;
  } else if (which == "newconn") {
    if (arg <= 0) arg = 1000;
  } else if (which == "scram") {
    if (arg <= 0) arg = 100;
  } else if (which != "whole" && which != "stream" && which != "sasl") {
    return usage();
  }
  if (which != "whole" && which != "stream" && which != "connect" && which != "newconn" &&
      which != "sasl" && which != "scram") {
    dns = people_dns(base, n, ops);
  }
  if (which == "connect" || which == "newconn") {
    Result r;
#ifdef ALMANAC_LDAP_H
    if (which == "newconn") {
      g_global_tls = true;
      const char* ca = std::getenv("LDAPTLS_CACERT");
      if (ca != nullptr) ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca);
      const char* cache = std::getenv("BENCH_TLS_SESSION_CACHE");
      if (cache != nullptr && std::strcmp(cache, "0") == 0) {
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_SESSION_CACHE, LDAP_OPT_OFF);
      }
    }
#endif
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    if (which == "connect") {
      connects(url, base, arg, &r);
    } else {
      new_connections(url, base, arg, &r);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    std::printf("case=%s ok=%d wall=%.4f cpu=%.4f rss_mib=%.1f entries=0 values=0 ops=%ld\n", which.c_str(),
                r.ok ? 1 : 0, wall, cpu, peak_rss_mib(), r.ops);
    return r.ok ? 0 : 1;
  }

  LDAP* ld = which == "sasl" ? sasl_handle(url, "DIGEST-MD5") : open_handle(url, which == "modify", base);
  if (ld == nullptr) {
    std::fprintf(stderr, "cannot connect or bind to %s\n", url.c_str());
    return 1;
  }
  // The strength of the layer the SASL case runs through, so that both
  // libraries are seen to have negotiated the same. One library hands it
  // back in an unsigned int, the other in a wider integer: a zeroed
  // unsigned long holds either on a little-endian machine.
  unsigned long ssf = 0;
  if (which == "sasl") (void)ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf);
  Result r;
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  if (which == "whole") search_whole(ld, base, &r);
  if (which == "stream" || which == "sasl") search_stream(ld, base, &r);
  if (which == "scram") scram_binds(url, arg, &r);
  if (which == "base") base_searches(ld, dns, &r);
  if (which == "compare") compares(ld, dns, &r);
  if (which == "modify") modifies(ld, dns, &r);
  if (which == "async") async_searches(ld, dns, arg, &r);
  auto t1 = std::chrono::steady_clock::now();
  double cpu = cpu_seconds() - cpu0;
  ldap_unbind(ld);
  double wall = std::chrono::duration<double>(t1 - t0).count();
  // One line, "key=value" pairs, read by scripts/bench.sh.
  std::printf("case=%s ok=%d wall=%.4f cpu=%.4f rss_mib=%.1f entries=%ld values=%ld ops=%ld ssf=%lu\n",
              which.c_str(), r.ok ? 1 : 0, wall, cpu, peak_rss_mib(), r.entries, r.values, r.ops, ssf);
  return r.ok ? 0 : 1;
}
