// What a memory cache hit costs, against the same search sent to a
// private slapd on this machine: base searches of one person entry, read
// with ldap_search_ext and ldap_result, walking every attribute and value.
// Prints operations per wall second and client CPU microseconds per
// operation for the searches sent to slapd and for the hits.
//
// Then the hit cost with 100 to 100,000 answers stored (the records are
// stored through the cache's own hooks, each under its own base so each
// has its own key, holding a copy of the real entry), and the cost per
// record of expiring all of them (ldap_memcache_update) and of evicting
// them (filling a cache whose size limit holds a tenth of them), both in
// client CPU time. Hits are measured twice: spread over every stored
// answer, and over 100 of them (the cache's own cost with that many
// records stored, apart from reading cold records from memory).
//
// Usage: bench_memcache [searches]   (default 20000)

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/memcache.h"
#include "ldap.h"

// The bench target links only the library, so the test harness it uses to
// run slapd and generate data is compiled in here.
#include "support/ber_bytes.cc"
#include "support/ldif_gen.cc"
#include "support/slapd_fixture.cc"
#include "support/slapd_tls.cc"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t g_now = 1000;
uint32_t bench_clock() { return g_now; }

// One base search, collected whole and walked; the number of values seen.
long base_search(LDAP* ld, const char* dn) {
  int msgid = -1;
  if (ldap_search_ext(ld, dn, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                      &msgid) != LDAP_SUCCESS) {
    return -1;
  }
  LDAPMessage* res = nullptr;
  struct timeval limit = {30, 0};
  if (ldap_result(ld, msgid, 1, &limit, &res) != LDAP_RES_SEARCH_RESULT) return -1;
  long values = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    BerElement* walk = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &walk); a != nullptr;
         a = ldap_next_attribute(ld, e, walk)) {
      struct berval** v = ldap_get_values_len(ld, e, a);
      values += ldap_count_values_len(v);
      ldap_value_free_len(v);
      ldap_memfree(a);
    }
    if (walk != nullptr) ber_free(walk, 0);
  }
  ldap_msgfree(res);
  return values;
}

struct Rate {
  double ops_per_s;
  double cpu_us;
};

template <typename Body>
Rate measure(long n, Body&& body) {
  double w0 = wall_seconds();
  double c0 = cpu_seconds();
  for (long i = 0; i < n; ++i) body(i);
  double w = wall_seconds() - w0;
  double c = cpu_seconds() - c0;
  return Rate{static_cast<double>(n) / w, c * 1e6 / static_cast<double>(n)};
}

LDAP* new_handle(int port) {
  LDAP* ld = ldap_init("127.0.0.1", port);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

}  // namespace

int main(int argc, char** argv) {
  long searches = argc > 1 ? std::atol(argv[1]) : 20000;
  almanac_test::SlapdOptions options;
  options.people.count = 1000;
  options.people.photo_percent = 0;
  options.ipv6 = false;
  almanac_test::SlapdServer server(options);
  if (!server.start()) {
    std::fprintf(stderr, "bench_memcache: slapd could not start: %s\n", server.error().c_str());
    return 1;
  }
  const std::string dn = almanac_test::person_dn(server.people(), 7);

  // Sent to slapd: a handle without a cache.
  LDAP* plain = new_handle(server.port());
  long values = base_search(plain, dn.c_str());
  long server_n = searches / 4;
  Rate sent = measure(server_n, [&](long) { (void)base_search(plain, dn.c_str()); });

  // Hits: the answer stored from one handle, served on another.
  LDAPMemoryCache* cache = nullptr;
  ldap_memcache_init(0, 0, nullptr, nullptr, &cache);
  LDAP* a = new_handle(server.port());
  LDAP* b = new_handle(server.port());
  ldap_memcache_set(a, cache);
  ldap_memcache_set(b, cache);
  (void)base_search(a, dn.c_str());
  (void)base_search(b, dn.c_str());
  Rate hit = measure(searches, [&](long) { (void)base_search(b, dn.c_str()); });

  BerElement* walk = nullptr;
  LDAPMessage* whole = nullptr;
  ldap_search_s(plain, dn.c_str(), LDAP_SCOPE_BASE, nullptr, nullptr, 0, &whole);
  int attributes = 0;
  for (char* x = ldap_first_attribute(plain, ldap_first_entry(plain, whole), &walk); x != nullptr;
       x = ldap_next_attribute(plain, ldap_first_entry(plain, whole), walk)) {
    ++attributes;
    ldap_memfree(x);
  }
  if (walk != nullptr) ber_free(walk, 0);

  std::printf("entry: %d attributes, %ld values\n", attributes, values);
  std::printf("%-28s %12s %14s\n", "base search", "ops/s", "cpu us/op");
  std::printf("%-28s %12.0f %14.2f\n", "sent to slapd", sent.ops_per_s, sent.cpu_us);
  std::printf("%-28s %12.0f %14.2f\n", "memory cache hit", hit.ops_per_s, hit.cpu_us);
  std::printf("hit/slapd ops ratio: %.1fx\n\n", hit.ops_per_s / sent.ops_per_s);

  // Hit cost against the number of stored answers; expiry and eviction per
  // record.
  almanac::set_cache_clock(bench_clock);
  std::printf("%-10s %14s %14s %14s %16s %16s\n", "records", "hit us/op", "hit cpu us",
              "hot100 cpu us", "expire ns/rec", "store+evict ns");
  for (long records : {100L, 1000L, 10000L, 100000L}) {
    LDAPMemoryCache* big = nullptr;
    ldap_memcache_init(60, 0, nullptr, nullptr, &big);
    LDAP* h = new_handle(server.port());
    ldap_memcache_set(h, big);
    std::vector<std::string> bases;
    bases.reserve(records);
    g_now = 1000;
    for (long i = 0; i < records; ++i) {
      bases.push_back("cn=r" + std::to_string(i) + "," + dn);
      almanac::CacheKey key{};
      (void)almanac::cache_search_key(h, bases.back().c_str(), LDAP_SCOPE_BASE, "(objectclass=*)",
                                      nullptr, 0, nullptr, nullptr, &key);
      int msgid = static_cast<int>(1000000 + i);
      (void)almanac::cache_register_search(h, msgid, &key, bases.back().c_str());
      (void)almanac::cache_collect_results(h, msgid, 1, whole);
    }
    std::mt19937 random(7);
    long n = searches;
    std::vector<long> picks(n);
    for (long i = 0; i < n; ++i) picks[i] = static_cast<long>(random() % records);
    Rate r = measure(n, [&](long i) { (void)base_search(h, bases[picks[i]].c_str()); });
    // The same number of hits spread over only 100 of the stored answers:
    // what the cache's own structures cost with this many records, apart
    // from the processor cache misses of reading a cold record.
    for (long i = 0; i < n; ++i) picks[i] = static_cast<long>(random() % 100) * (records / 100);
    Rate hot = measure(n, [&](long i) { (void)base_search(h, bases[picks[i]].c_str()); });

    g_now = 1000 + 61;
    double t0 = cpu_seconds();
    ldap_memcache_update(big);
    double expire_ns = (cpu_seconds() - t0) * 1e9 / static_cast<double>(records);
    ldap_unbind(h);
    ldap_memcache_destroy(big);

    // A cache holding about a tenth of the records, filled with all of them:
    // nine in ten stores evict the least recently used.
    LDAPMemoryCache* small = nullptr;
    uint32_t limit = static_cast<uint32_t>(records / 10 + 1) * 5000u;
    ldap_memcache_init(0, limit, nullptr, nullptr, &small);
    LDAP* s = new_handle(server.port());
    ldap_memcache_set(s, small);
    std::vector<almanac::CacheKey> keys(records);
    for (long i = 0; i < records; ++i) {
      (void)almanac::cache_search_key(s, bases[i].c_str(), LDAP_SCOPE_BASE, "(objectclass=*)",
                                      nullptr, 0, nullptr, nullptr, &keys[i]);
    }
    t0 = cpu_seconds();
    for (long i = 0; i < records; ++i) {
      int msgid = static_cast<int>(1000000 + i);
      (void)almanac::cache_register_search(s, msgid, &keys[i], bases[i].c_str());
      (void)almanac::cache_collect_results(s, msgid, 1, whole);
    }
    double evict_ns = (cpu_seconds() - t0) * 1e9 / static_cast<double>(records);
    ldap_unbind(s);
    ldap_memcache_destroy(small);
    std::printf("%-10ld %14.2f %14.2f %14.2f %16.0f %16.0f\n", records, 1e6 / r.ops_per_s, r.cpu_us,
                hot.cpu_us, expire_ns, evict_ns);
  }
  almanac::set_cache_clock(nullptr);
  ldap_msgfree(whole);
  ldap_unbind(plain);
  ldap_unbind(a);
  ldap_unbind(b);
  ldap_memcache_destroy(cache);
  return 0;
}
