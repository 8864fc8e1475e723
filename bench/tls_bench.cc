// TLS costs on whichever backend the build has (OpenSSL on Linux, SChannel
// on Windows), against the servers windows_servers starts, so that the
// Linux program and the Windows one under Wine meet the same slapd:
//
//   build/release/tests/windows_servers build/release/bench/bench_tls [ROUNDS]
//   build/release/tests/windows_servers /usr/lib/wine/wine64 \
//       build/windows/bin/bench_tls.exe [ROUNDS]
//
// Cases, each repeated ROUNDS times (default 5), the median printed:
//  - connect: a new handle, connected by an anonymous simple bind, over
//    ldap:// and over ldaps:// with a full handshake (session cache off;
//    the highest protocol both sides have, and TLS 1.2 at most) and, where
//    server and backend resume sessions, a resumed one; 20 handles a
//    round, the figure per handle; the handshake's cost is ldaps minus clear.
//  - search: one one-level search of server A's 10,000 people, every
//    attribute, walking every entry, attribute and value, over ldap://,
//    ldaps:// and StartTLS.
// Wall time and the process's CPU time (user + system). Under Wine the
// CPU figure leaves out wineserver's share.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "ldap.h"

namespace {

constexpr int kHandlesPerRound = 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A path of the Linux side as a Windows program sees it.
std::string local_path(const std::string& path) {
#ifdef _WIN32
  return !path.empty() && path[0] == '/' ? "Z:" + path : path;
#else
  return path;
#endif
}

double cpu_seconds() {
#ifdef _WIN32
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
#endif
}

double wall_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

struct Sample {
  double wall = 0;
  double cpu = 0;
  bool ok = true;
};

enum class Transport { kClear, kLdaps, kStartTls };

// max_protocol: 0, or the highest protocol version to offer.
LDAP* open_handle(Transport t, bool session_cache, int max_protocol = 0) {
  const std::string port = env(t == Transport::kLdaps ? "ALMANAC_WIN_A_TLS_PORT" : "ALMANAC_WIN_A_PORT");
  LDAP* ld = ldap_init("127.0.0.1", std::atoi(port.c_str()));
  if (ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  const std::string ca = local_path(env("ALMANAC_WIN_PKI") + "/ca.crt");
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
  ldap_set_option(ld, LDAP_OPT_X_TLS_SESSION_CACHE, session_cache ? LDAP_OPT_ON : LDAP_OPT_OFF);
  if (max_protocol != 0) ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &max_protocol);
  if (t == Transport::kLdaps) ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  if (t == Transport::kStartTls && ldap_start_tls_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

// kHandlesPerRound handles, each connected by an anonymous bind.
Sample connect_round(Transport t, bool session_cache, int max_protocol = 0) {
  Sample s;
  const double w0 = wall_seconds();
  const double c0 = cpu_seconds();
  for (int i = 0; i < kHandlesPerRound && s.ok; ++i) {
    LDAP* ld = open_handle(t, session_cache, max_protocol);
    s.ok = ld != nullptr && ldap_simple_bind_s(ld, nullptr, nullptr) == LDAP_SUCCESS;
    if (ld != nullptr) ldap_unbind(ld);
  }
  s.wall = (wall_seconds() - w0) / kHandlesPerRound;
  s.cpu = (cpu_seconds() - c0) / kHandlesPerRound;
  return s;
}

// Whether the second of two handles with the session cache on resumed.
bool resumes() {
  bool resumed = false;
  for (int i = 0; i < 2; ++i) {
    LDAP* ld = open_handle(Transport::kLdaps, true);
    if (ld == nullptr) return false;
    int r = 0;
    if (ldap_simple_bind_s(ld, nullptr, nullptr) == LDAP_SUCCESS &&
        ldap_get_option(ld, LDAP_OPT_X_TLS_RESUMED, &r) == LDAP_OPT_SUCCESS) {
      resumed = r != 0;
    }
    ldap_unbind(ld);
  }
  return resumed;
}

Sample search_round(Transport t, long* entries) {
  Sample s;
  LDAP* ld = open_handle(t, true);
  if (ld == nullptr || ldap_simple_bind_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
    if (ld != nullptr) ldap_unbind(ld);
    s.ok = false;
    return s;
  }
  const std::string base = "ou=people," + env("ALMANAC_WIN_BASE");
  const double w0 = wall_seconds();
  const double c0 = cpu_seconds();
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0,
                             nullptr, nullptr, nullptr, 0, &res);
  long n = 0;
  long values = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    ++n;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      berval** v = ldap_get_values_len(ld, e, a);
      values += ldap_count_values_len(v);
      ldap_value_free_len(v);
      ldap_memfree(a);
    }
    ber_free(ber, 0);
  }
  ldap_msgfree(res);
  s.wall = wall_seconds() - w0;
  s.cpu = cpu_seconds() - c0;
  s.ok = rc == LDAP_SUCCESS && values > n;
  *entries = n;
  ldap_unbind(ld);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
bool report(const char* what, int rounds, double scale, const char* unit, F run) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int r = 0; r < rounds; ++r) {
    Sample s = run();
    if (!s.ok) {
      std::printf("%-34s failed\n", what);
      return false;
    }
    wall.push_back(s.wall * scale);
    cpu.push_back(s.cpu * scale);
  }
  std::printf("%-34s wall %9.2f %s   cpu %9.2f %s\n", what, median(wall), unit, median(cpu), unit);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (env("ALMANAC_WIN_A_TLS_PORT").empty()) {
    std::fprintf(stderr, "run through windows_servers, which starts the servers\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
#ifdef _WIN32
  std::printf("bench_tls: Windows build (SChannel), %d rounds, medians\n", rounds);
#else
  std::printf("bench_tls: Linux build (OpenSSL), %d rounds, medians\n", rounds);
#endif
  bool ok = true;
  ok &= report("connect + anonymous bind, ldap://", rounds, 1e3, "ms",
               [] { return connect_round(Transport::kClear, false); });
  ok &= report("connect + bind, ldaps:// full", rounds, 1e3, "ms",
               [] { return connect_round(Transport::kLdaps, false); });
  ok &= report("connect + bind, ldaps:// TLS 1.2", rounds, 1e3, "ms", [] {
    return connect_round(Transport::kLdaps, false, LDAP_X_TLS_PROTOCOL_TLS1_2);
  });
  if (resumes()) {
    ok &= report("connect + bind, ldaps:// resumed", rounds, 1e3, "ms",
                 [] { return connect_round(Transport::kLdaps, true); });
  } else {
    std::printf("%-34s (not resumed: no resumable session from this server and backend)\n",
                "connect + bind, ldaps:// resumed");
  }
  long entries = 0;
  for (Transport t : {Transport::kClear, Transport::kLdaps, Transport::kStartTls}) {
    const char* name = t == Transport::kClear   ? "search 10,000 entries, ldap://"
                       : t == Transport::kLdaps ? "search 10,000 entries, ldaps://"
                                                : "search 10,000 entries, StartTLS";
    ok &= report(name, rounds, 1.0, "s ", [t, &entries] { return search_round(t, &entries); });
  }
  std::printf("entries per search: %ld\n", entries);
  return ok && entries == 10000 ? 0 : 1;
}
