// The command-line tools side by side with ldap-utils on the same servers:
//   load    N generated people into an empty server: almanac-add -j 16
//           against ldapadd (wall time; each run gets a fresh server);
//   search  all N of them printed as LDIF to /dev/null: almanac-search
//           against ldapsearch (CPU time of the tool process).
// Runs alternate between the two tools for ROUNDS rounds and the medians
// are printed with their ratio.
//
//   bench_tool [N [ROUNDS]]      (default 100000 people, 3 rounds;
//                                JOBS=N sets almanac-add's -j, default 16)
// The tools are taken from $ALMANAC_BINARY_DIR/tools (default: the build
// directory this program was built in).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The server fixture and the generated people only.
#include "support/ber_bytes.cc"
#include "support/ldif_gen.cc"
#include "support/slapd_fixture.cc"
#include "support/slapd_tls.cc"

namespace {

struct Run {
  bool ok = false;
  double wall = 0;
  double cpu = 0;  // user + system of the tool process
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Runs argv with standard input from in_path and output to /dev/null.
Run run(const std::vector<std::string>& argv, const std::string& in_path) {
  std::vector<char*> cargv;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  Run r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Neither tool reads a client configuration (ldap.conf, ldaprc).
    setenv("LDAPNOINIT", "1", 1);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// CPU seconds (user + system, all threads) a process has used so far, from
// /proc; 0 when it cannot be read.
double process_cpu(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name: state is field 3; utime and stime are
  // fields 14 and 15.
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string tools_dir() {
  const char* dir = std::getenv("ALMANAC_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ALMANAC_BENCH_BINARY_DIR) + "/tools";
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_tool [N [ROUNDS]]\n");
    return 2;
  }
  std::string tools = tools_dir();
  const char* jobs_env = std::getenv("JOBS");
  std::string jobs = jobs_env != nullptr ? jobs_env : "16";

  almanac_test::SlapdOptions full;
  full.people.count = n;
  almanac_test::SlapdServer source(full);
  if (!source.start()) {
    std::fprintf(stderr, "slapd: %s\n", source.error().c_str());
    return 1;
  }
  std::string ldif = source.dir() + "/people.ldif";
  std::string password = source.dir() + "/password";
  std::ofstream(password) << source.admin_password();
  if (!almanac_test::write_people_ldif(source.people(), ldif)) return 1;
  long entries = almanac_test::total_entries(source.people());
  std::printf("tools: %s; %ld people (%ld entries), %d rounds\n", tools.c_str(), n, entries,
              rounds);

  std::vector<double> add_wall[2];
  std::vector<double> add_cpu[2];
  std::vector<double> add_server_cpu[2];
  std::vector<double> search_cpu[2];
  std::vector<double> search_wall[2];
  const char* names[2] = {"almanac", "ldap-utils"};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      int which = (round + k) % 2;  // alternate which goes first
      almanac_test::SlapdServer target;
      if (!target.start()) {
        std::fprintf(stderr, "slapd: %s\n", target.error().c_str());
        return 1;
      }
      std::vector<std::string> add =
          which == 0 ? std::vector<std::string>{tools + "/almanac-add", "-j", jobs}
                     : std::vector<std::string>{"ldapadd"};
      add.insert(add.end(),
                 {"-x", "-H", target.url(), "-D", target.admin_dn(), "-y", password, "-f", ldif});
      double server_before = process_cpu(target.pid());
      Run r = run(add, "");
      double server_cpu = process_cpu(target.pid()) - server_before;
      if (!r.ok) {
        std::fprintf(stderr, "%s: loading failed\n", names[which]);
        return 1;
      }
      add_wall[which].push_back(r.wall);
      add_cpu[which].push_back(r.cpu);
      add_server_cpu[which].push_back(server_cpu);
      std::printf("round %d load   %-10s wall %7.2f s  cpu %6.2f s  slapd cpu %6.2f s\n", round,
                  names[which], r.wall, r.cpu, server_cpu);

      std::vector<std::string> search =
          which == 0 ? std::vector<std::string>{tools + "/almanac-search", "-LLL"}
                     : std::vector<std::string>{"ldapsearch", "-LLL"};
      search.insert(search.end(), {"-x", "-H", source.url(), "-D", source.admin_dn(), "-y",
                                   password, "-b", source.base_dn()});
      r = run(search, "");
      if (!r.ok) {
        std::fprintf(stderr, "%s: search failed\n", names[which]);
        return 1;
      }
      search_cpu[which].push_back(r.cpu);
      search_wall[which].push_back(r.wall);
      std::printf("round %d search %-10s wall %7.2f s  cpu %6.2f s\n", round, names[which], r.wall,
                  r.cpu);
      std::fflush(stdout);
    }
  }
  double a = median(add_wall[0]);
  double b = median(add_wall[1]);
  std::printf(
      "load %ld entries, median wall: almanac-add -j %s %.2f s, ldapadd %.2f s, ratio %.2f\n",
      entries, jobs.c_str(), a, b, b > 0 ? a / b : 0.0);
  // The server's own work bounds what pipelining can save: the load cannot
  // take less wall time than slapd's CPU time for it.
  std::printf("  slapd CPU during the load, median: %.2f s (almanac-add), %.2f s (ldapadd)\n",
              median(add_server_cpu[0]), median(add_server_cpu[1]));
  std::printf("  client CPU during the load, median: %.2f s (almanac-add), %.2f s (ldapadd)\n",
              median(add_cpu[0]), median(add_cpu[1]));
  // With STRACE=1, one more load by almanac-add under strace -c counts its
  // system calls (not timed: strace slows every call).
  const char* strace = std::getenv("STRACE");
  if (strace != nullptr && std::strcmp(strace, "1") == 0) {
    almanac_test::SlapdServer target;
    if (!target.start()) return 1;
    std::string counts = source.dir() + "/strace.txt";
    std::vector<std::string> add = {
        "strace", "-c", "-f", "-o",         counts, tools + "/almanac-add", "-j",
        jobs,     "-x", "-H", target.url(), "-D",   target.admin_dn(),      "-y",
        password, "-f", ldif};
    Run r = run(add, "");
    std::ifstream in(counts);
    std::string line;
    long total = 0;
    std::string top;
    while (std::getline(in, line)) {
      char name[64];
      double pct = 0, secs = 0;
      long usecs = 0, calls = 0;
      if (std::sscanf(line.c_str(), "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) != 4) continue;
      size_t last = line.find_last_of(' ');
      std::snprintf(name, sizeof name, "%s", line.substr(last + 1).c_str());
      if (std::strcmp(name, "total") == 0) {
        total = calls;
      } else if (calls >= entries / 20) {
        top += " " + std::string(name) + "=" + std::to_string(calls);
      }
    }
    std::printf("  almanac-add -j %s system calls%s: %ld (%.2f per entry):%s\n", jobs.c_str(),
                r.ok ? "" : " (the load failed)", total,
                entries > 0 ? static_cast<double>(total) / entries : 0.0, top.c_str());
  }
  a = median(search_cpu[0]);
  b = median(search_cpu[1]);
  std::printf(
      "search %ld entries to /dev/null, median CPU: almanac-search %.2f s, ldapsearch %.2f s, "
      "ratio %.2f"
      " (wall %.2f s / %.2f s)\n",
      entries, a, b, b > 0 ? a / b : 0.0, median(search_wall[0]), median(search_wall[1]));
  double load_avg[3] = {0, 0, 0};
  if (getloadavg(load_avg, 3) > 0)
    std::printf("load average %.1f %.1f %.1f\n", load_avg[0], load_avg[1], load_avg[2]);
  return 0;
}
