// How the cost of sorting a result chain grows with its length: N entries
// with a surname and a given name (drawn from small pools, so that many
// share a surname and the second attribute decides), held in memory as a
// search delivers them, are sorted by sn then givenName, by DN, and by an
// application key, each from the order in which they arrived. The cost per entry for
// N = 10^4 and 10^5 must stay within 1.3x: the sort is O(n log n) and the
// key building O(n). The sizes take turns so that a busy machine weighs
// on each alike; the median and the least CPU time per entry are shown,
// and the ratio is that of the medians.
//
// Usage: bench_sort [N...]   (default: 10000 100000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/message.h"
#include "ldap.h"

namespace {

// The message encoded in out, as the engine stores it once received
// (entries compact, positioned at the op). Frees out.
LDAPMessage* received(BerElement* out, int32_t type) {
  struct berval* bv = nullptr;
  ber_flatten(out, &bv);
  ber_free(out, 1);
  BerElement* in = ber_init(bv);
  ber_bvfree(bv);
  ber_int_t id = 0;
  ber_scanf(in, "{i", &id);
  if (type != LDAP_RES_SEARCH_ENTRY) return almanac::new_message(id, type, in);
  LDAPMessage* m = almanac::new_compact_message(id, type, in);
  ber_free(in, 1);
  return m;
}

LDAPMessage* make_entry(int msgid, const std::string& dn, const std::string& sn,
                        const std::string& gn) {
  BerElement* out = ber_alloc_t(LBER_USE_DER);
  ber_printf(out, "{it{s{{s[s]}{s[s]}}}}", msgid, static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY),
             dn.c_str(), "sn", sn.c_str(), "givenName", gn.c_str());
  return received(out, LDAP_RES_SEARCH_ENTRY);
}

LDAPMessage* make_result(int msgid) {
  BerElement* out = ber_alloc_t(LBER_USE_DER);
  ber_printf(out, "{it{ess}}", msgid, static_cast<ber_tag_t>(LDAP_RES_SEARCH_RESULT), 0, "", "");
  return received(out, LDAP_RES_SEARCH_RESULT);
}

// Relinks the entries in the order they arrived (and were allocated), the
// result last, as a search hands them over.
void relink(LDAPMessage** chain, std::vector<LDAPMessage*>& entries, LDAPMessage* result) {
  for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i]->chain = entries[i + 1];
  entries.back()->chain = result;
  *chain = entries.front();
}

int nocase(const char* a, const char* b) {
  const char* x[] = {a};
  const char* y[] = {b};
  return ldap_sort_strcasecmp(x, y);
}

const struct berval* dn_length_key(void*, LDAP* ld, LDAPMessage* e) {
  auto* bv = static_cast<struct berval*>(ldap_x_malloc(sizeof(struct berval)));
  bv->bv_val = ldap_get_dn(ld, e);
  bv->bv_len = static_cast<ber_len_t>(std::strlen(bv->bv_val));
  return bv;
}
int compare_key(void*, const struct berval* a, const struct berval* b) {
  return std::strcmp(a->bv_val + a->bv_len / 2, b->bv_val + b->bv_len / 2);
}
void free_key(void*, const struct berval* key) {
  ldap_memfree(key->bv_val);
  ldap_x_free(const_cast<struct berval*>(key));
}

// The thread's CPU time: on a shared machine, wall-clock time would also
// count the other processes.
double cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct DataSet {
  long n;
  std::vector<LDAPMessage*> entries;
  LDAPMessage* result;
  LDAPMessage* chain = nullptr;
  std::vector<double> runs;  // CPU seconds per entry
};

DataSet make_data(long n) {
  DataSet d;
  d.n = n;
  std::mt19937 rng(42);
  for (long i = 0; i < n; ++i) {
    std::string sn = "Surname" + std::to_string(rng() % (n / 20 + 1));
    std::string gn = "Given" + std::to_string(rng() % 1000);
    std::string dn = "uid=u" + std::to_string(i) + ",ou=people,dc=example,dc=com";
    d.entries.push_back(make_entry(2, dn, sn, gn));
  }
  d.result = make_result(2);
  return d;
}

// Sorts d once by kind from the order of arrival; false when it failed.
bool sort_once(LDAP* ld, DataSet* d, int kind) {
  char* attrs[] = {const_cast<char*>("sn"), const_cast<char*>("givenName"), nullptr};
  relink(&d->chain, d->entries, d->result);
  double start = cpu_seconds();
  int rc = kind == 0   ? ldap_multisort_entries(ld, &d->chain, attrs, nocase)
           : kind == 1 ? ldap_multisort_entries(ld, &d->chain, nullptr, nocase)
                       : ldap_keysort_entries(ld, &d->chain, nullptr, dn_length_key, compare_key,
                                              free_key);
  double s = cpu_seconds() - start;
  if (rc != 0) {
    std::fprintf(stderr, "sort failed: %d\n", rc);
    return false;
  }
  d->runs.push_back(s / static_cast<double>(d->n));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  LDAP* ld = ldap_init("127.0.0.1", 389);
  const char* kinds[] = {"sn,givenName", "dn", "key"};
  std::vector<DataSet> data;
  long largest = 0;
  for (long n : sizes) {
    data.push_back(make_data(n));
    largest = std::max(largest, n);
  }
  // The sizes take turns, each sorting about as many entries per turn, so
  // that what else the machine is doing weighs on all of them alike.
  constexpr int kTurns = 15;
  std::vector<std::vector<double>> per_entry(3);
  for (int kind = 0; kind < 3; ++kind) {
    for (DataSet& d : data) d.runs.clear();
    for (int turn = 0; turn < kTurns; ++turn) {
      for (DataSet& d : data) {
        long repeat = std::max(1L, largest / d.n);
        for (long r = 0; r < repeat; ++r) {
          if (!sort_once(ld, &d, kind)) return 1;
        }
      }
    }
    for (DataSet& d : data) {
      double m = median(d.runs);
      double least = *std::min_element(d.runs.begin(), d.runs.end());
      per_entry[kind].push_back(m * 1e9);
      std::printf("N=%-7ld %-13s median %7.1f ns/entry  least %7.1f ns/entry  (%zu runs)\n", d.n,
                  kinds[kind], m * 1e9, least * 1e9, d.runs.size());
    }
  }
  for (DataSet& d : data) {
    relink(&d.chain, d.entries, d.result);
    ldap_msgfree(d.chain);
  }
  int status = 0;
  if (sizes.size() >= 2) {
    for (int kind = 0; kind < 3; ++kind) {
      double ratio = per_entry[kind].back() / per_entry[kind].front();
      std::printf("%-13s per-entry cost ratio N=%ld/N=%ld: %.2f%s\n", kinds[kind], sizes.back(),
                  sizes.front(), ratio, ratio > 1.3 ? "  (over 1.3)" : "");
      if (ratio > 1.3) status = 1;
    }
  }
  ldap_unbind(ld);
  return status;
}
