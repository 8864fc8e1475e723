// Search throughput against a private slapd holding N generated entries:
// one subtree search of everything, collected whole with ldap_search_ext_s
// or one message at a time with ldap_result, walking every entry,
// attribute and value. Prints wall time, client CPU (user + system), peak
// resident memory and entries per CPU-second for each N, so that the cost
// per entry can be compared across sizes (it must stay flat) and the
// one-at-a-time memory across sizes (it must not grow with N).
//
// The last row of each size times the ldapsearch tool of ldap-utils on the
// same search, as a reference for what the server itself costs.
//
// Usage: bench_search [N...]   (default: 10000 100000)
// Each measurement runs in a forked child, so peak memory is that run's
// own; each is repeated and the median reported.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ldap.h"

// The bench target links only the library, so the test harness it uses to
// run slapd and generate data is compiled in here.
#include "support/ber_bytes.cc"
#include "support/ldif_gen.cc"
#include "support/slapd_fixture.cc"
#include "support/slapd_tls.cc"

namespace {

constexpr int kRepeats = 5;

struct Sample {
  double wall = 0;      // seconds
  double cpu = 0;       // user + system seconds of the client
  double rss_mib = 0;   // peak resident set of the run's process
  double base_mib = 0;  // resident set when the run started
  long entries = 0;
  long values = 0;
  bool ok = false;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double current_rss_mib() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Reads everything of one entry, as an application printing it would.
void walk_entry(LDAP* ld, LDAPMessage* e, Sample* s) {
  char* dn = ldap_get_dn(ld, e);
  ldap_memfree(dn);
  BerElement* ber = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld, e, ber)) {
    struct berval** v = ldap_get_values_len(ld, e, a);
    s->values += ldap_count_values_len(v);
    ldap_value_free_len(v);
    ldap_memfree(a);
  }
  ldap_ber_free(ber, 0);
  ++s->entries;
}

bool search_all_at_once(LDAP* ld, const std::string& base, Sample* s) {
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr,
                             nullptr, nullptr, LDAP_NO_LIMIT, &res);
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e))
    walk_entry(ld, e, s);
  ldap_msgfree(res);
  return rc == LDAP_SUCCESS;
}

bool search_one_at_a_time(LDAP* ld, const std::string& base, Sample* s) {
  int msgid = -1;
  if (ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, nullptr, nullptr,
                      nullptr, LDAP_NO_LIMIT, &msgid) != LDAP_SUCCESS) {
    return false;
  }
  for (;;) {
    LDAPMessage* m = nullptr;
    int type = ldap_result(ld, msgid, 0, nullptr, &m);
    if (type == LDAP_RES_SEARCH_ENTRY) {
      walk_entry(ld, m, s);
      ldap_msgfree(m);
      continue;
    }
    if (type == LDAP_RES_SEARCH_RESULT) return ldap_result2error(ld, m, 1) == LDAP_SUCCESS;
    ldap_msgfree(m);
    if (type <= 0) return false;
  }
}

// One measured search in a child process; the sample comes back through a
// pipe.
Sample measure(const almanac_test::SlapdServer& server, bool one_at_a_time) {
  int fds[2];
  Sample s;
  if (pipe(fds) != 0) return s;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Sample c;
    c.base_mib = current_rss_mib();
    LDAP* ld = ldap_init(server.host().c_str(), 0);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    c.ok = one_at_a_time ? search_one_at_a_time(ld, server.base_dn(), &c)
                         : search_all_at_once(ld, server.base_dn(), &c);
    auto t1 = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ldap_unbind(ld);
    c.wall = std::chrono::duration<double>(t1 - t0).count();
    c.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
            seconds(before.ru_stime);
    c.rss_mib = static_cast<double>(after.ru_maxrss) / 1024.0;
    ssize_t n = write(fds[1], &c, sizeof c);
    _exit(n == static_cast<ssize_t>(sizeof c) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s.ok = false;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return s;
}

Sample median(std::vector<Sample> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Sample& a, const Sample& b) { return a.cpu < b.cpu; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};

  std::printf("%-8s %-12s %9s %8s %8s %9s %9s %14s %11s\n", "N", "mode", "entries", "wall s",
              "cpu s", "rss MiB", "start MiB", "entries/cpu-s", "cpu us/ent");
  for (long n : sizes) {
    almanac_test::SlapdOptions options;
    options.people.count = n;
    options.ipv6 = false;
    almanac_test::SlapdServer server(options);
    if (!server.start()) {
      std::fprintf(stderr, "bench_search: slapd could not start: %s\n", server.error().c_str());
      return 1;
    }
    long expected = almanac_test::total_entries(server.people()) + 1;
    for (bool one : {false, true}) {
      std::vector<Sample> runs;
      for (int r = 0; r < kRepeats; ++r) {
        Sample s = measure(server, one);
        if (!s.ok || s.entries != expected) {
          std::fprintf(stderr, "bench_search: run failed (ok %d, %ld of %ld entries)\n",
                       s.ok ? 1 : 0, s.entries, expected);
          return 1;
        }
        runs.push_back(s);
      }
      Sample m = median(runs);
      std::printf("%-8ld %-12s %9ld %8.3f %8.3f %9.1f %9.1f %14.0f %11.2f\n", n,
                  one ? "one-by-one" : "all-at-once", m.entries, m.wall, m.cpu, m.rss_mib,
                  m.base_mib, m.entries / m.cpu, m.cpu * 1e6 / m.entries);
      std::fflush(stdout);
    }
    // The server's own client tool on the same search, for reference (its
    // CPU is that of the child process; its output goes to a string).
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto t0 = std::chrono::steady_clock::now();
    std::string out;
    int status = server.ldapsearch({"-b", server.base_dn()}, &out);
    auto t1 = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                 seconds(before.ru_stime);
    if (status == 0) {
      std::printf("%-8ld %-12s %9ld %8.3f %8.3f %9s %9s %14.0f %11.2f\n", n, "ldapsearch", expected,
                  std::chrono::duration<double>(t1 - t0).count(), cpu, "-", "-", expected / cpu,
                  cpu * 1e6 / expected);
    }
  }
  return 0;
}
