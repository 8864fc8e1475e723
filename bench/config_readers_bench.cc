// Reading configuration files grows linearly with their size: a template
// file of 1,000 and of 10,000 templates, and a filter configuration of
// 1,000 and 10,000 lists, each read several times (best run kept); the
// tenfold input must take at most twelve times as long. Also the cost of
// one ldap_oc2template and one ldap_getfirstfilter call on those inputs,
// both answered by the last template or list, the slowest case. Times are
// processor time of the process, best of the rounds.
//
// Usage: bench_config_readers [rounds]   (prints its figures; exit status 1
// when a reader is not linear)

#include <ldap.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Processor time of this process: the machine may be shared, and wall time
// would count the other processes' turns.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::string templates(int n) {
  std::string text = "version 1\n";
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    text += "T" + k + "\n\"Templates " + k + "\"\nicon" + k + "\naddable\nclass" + k +
            " top\nEND\n\"\"\ncn\n\"ou=t" + k + "\"\nconstant objectClass class" + k +
            "\nEND\nitem cis,ro \"Name\" cn\nsamerow\n" +
            "item mail \"E-mail\" mail\nitem mls \"Description\" description\nitem jpegbtn "
            "\"Photo\" jpegPhoto\nEND\n";
  }
  return text;
}

std::string filters(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    text += "tag" + k + "\n\"^v" + k +
            "$\" \" \" \"(cn=%v)\" \"name is\"\n\"(cn=%v*)\" \"name starts with\" onelevel\n" +
            "\"(&(givenName=%v1)(sn=%v$))\" \"first and last\" base\n";
  }
  return text;
}

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double start = cpu_seconds();
    f();
    double s = cpu_seconds() - start;
    if (s < best) best = s;
  }
  return best;
}

double read_templates(const std::string& text, int rounds) {
  return best_seconds(rounds, [&] {
    ldap_disptmpl* chain = nullptr;
    if (ldap_init_templates_buf(text.data(), static_cast<long>(text.size()), &chain) != 0)
      std::abort();
    ldap_free_templates(chain);
  });
}

double read_filters(const std::string& text, int rounds) {
  return best_seconds(rounds, [&] {
    LDAPFiltDesc* d = ldap_init_getfilter_buf(text.data(), static_cast<long>(text.size()));
    if (d == nullptr) std::abort();
    ldap_getfilter_free(d);
  });
}

bool report(const char* what, int small_n, double small_s, double large_s) {
  double ratio = large_s / small_s;
  bool linear = ratio <= 12.0;
  std::printf("%-22s %6d: %9.3f ms   %6d: %9.3f ms   ratio %5.2f  %s\n", what, small_n,
              small_s * 1e3, small_n * 10, large_s * 1e3, ratio, linear ? "linear" : "NOT LINEAR");
  return linear;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  const int n = 1000;
  bool ok = true;

  std::string t_small = templates(n), t_large = templates(10 * n);
  ok &=
      report("templates read", n, read_templates(t_small, rounds), read_templates(t_large, rounds));
  std::string f_small = filters(n), f_large = filters(10 * n);
  ok &=
      report("filter config read", n, read_filters(f_small, rounds), read_filters(f_large, rounds));

  ldap_disptmpl* chain = nullptr;
  if (ldap_init_templates_buf(t_small.data(), static_cast<long>(t_small.size()), &chain) != 0)
    return 1;
  std::string last_class = "class" + std::to_string(n - 1);
  char* oc[] = {const_cast<char*>("top"), last_class.data(), nullptr};
  const int calls = 200;
  double oc_s = best_seconds(rounds, [&] {
    for (int i = 0; i < calls; ++i) {
      if (ldap_oc2template(oc, chain) == nullptr) std::abort();
    }
  });
  ldap_free_templates(chain);

  LDAPFiltDesc* d = ldap_init_getfilter_buf(f_small.data(), static_cast<long>(f_small.size()));
  if (d == nullptr) return 1;
  std::string last_tag = "^tag" + std::to_string(n - 1) + "$";
  std::string last_value = "v" + std::to_string(n - 1);
  double ff_s = best_seconds(rounds, [&] {
    for (int i = 0; i < calls; ++i) {
      if (ldap_getfirstfilter(d, last_tag.c_str(), last_value.c_str()) == nullptr) std::abort();
    }
  });
  ldap_getfilter_free(d);
  std::printf("ldap_oc2template       over %d templates (last one fits): %8.2f us per call\n", n,
              oc_s / calls * 1e6);
  std::printf("ldap_getfirstfilter    over %d lists (last one fits):     %8.2f us per call\n", n,
              ff_s / calls * 1e6);
  return ok ? 0 : 1;
}
