// The loopback Kerberos realm: configuration files, database and keytabs
// made with kdb5_util and kadmin.local, krb5kdc run in the foreground as
// our child, readiness by a real ticket request.
#include "support/krb5_realm.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

using Clock = std::chrono::steady_clock;

// Where scripts/deps.sh unpacks the KDC packages when they are not
// installed.
constexpr const char* kUnpackedRoot = "/opt/almanac-krb5kdc";

// The client settings a realm replaces in a process.
constexpr const char* kClientVariables[] = {"KRB5_CONFIG", "KRB5CCNAME", "KRB5_CLIENT_KTNAME",
                                            "KRB5RCACHEDIR"};

// A missing file reads as an empty string, which log_tail and is_krb5kdc depend on.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A short write counts as failure, as does a failed close.
bool write_text(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// A program of the KDC packages: the installed one, else the unpacked one.
std::string kdc_program(const std::string& name) {
  // System directories come before kUnpackedRoot, so an installed KDC is preferred; empty when
  // none is executable.
  for (const std::string& dir : {std::string("/usr/sbin"), std::string("/sbin"),
                                 std::string(kUnpackedRoot) + "/usr/sbin"}) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string client_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The database plug-in directory that goes with krb5kdc: an unpacked KDC
// must be told where its db2 module lies, an installed one finds it.
std::string db_module_dir(const std::string& krb5kdc) {
  std::string suffix = "/usr/sbin/krb5kdc";
  if (krb5kdc.size() <= suffix.size() ||
      krb5kdc.compare(krb5kdc.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string root = krb5kdc.substr(0, krb5kdc.size() - suffix.size());
  glob_t g{};
  std::string pattern = root + "/usr/lib/*/krb5/plugins/kdb/db2.so";
  std::string dir;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    dir = g.gl_pathv[0];
    dir = dir.substr(0, dir.rfind('/'));
  }
  ::globfree(&g);
  return dir;
}

// 24 characters drawn with random_device; used only as the master key.
std::string random_secret() {
  std::random_device rd;
  std::string s;
  const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  for (int i = 0; i < 24; ++i) s += alphabet[rd() % 57];
  return s;
}

// The process name is read from /proc before each signal, so a reused pid is never signalled; a
// process that is gone reads as empty and gives false.
bool is_krb5kdc(int pid) {
  return read_text("/proc/" + std::to_string(pid) + "/comm").rfind("krb5kdc", 0) == 0;
}

}  // namespace

// why gets the first missing program and its source.
bool Krb5Realm::available(std::string* why) {
  for (const char* p : {"krb5kdc", "kdb5_util", "kadmin.local"}) {
    if (kdc_program(p).empty()) {
      if (why != nullptr) {
        *why = std::string(p) +
               " is missing (Debian packages krb5-kdc and krb5-admin-server, unpacked by "
               "scripts/deps.sh)";
      }
      return false;
    }
  }
  for (const char* p : {"kinit", "klist"}) {
    if (client_program(p).empty()) {
      if (why != nullptr) *why = std::string(p) + " is missing (Debian package krb5-user)";
      return false;
    }
  }
  return true;
}

// On failure dir_ stays empty and start() fails with error_; a port_ of 0 makes start() fail too.
Krb5Realm::Krb5Realm() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/almanac-krb5-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    error_ = "cannot create a temporary directory: " + std::string(std::strerror(errno));
    return;
  }
  dir_ = buf.data();
  port_ = free_port();
}

// Stops the KDC and restores the environment before deleting the directory, ignoring errors.
Krb5Realm::~Krb5Realm() {
  stop();
  restore_process_environment();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// An empty ccache means the realm's shared cache in dir_.
std::vector<std::string> Krb5Realm::client_environment(const std::string& ccache) const {
  return {"KRB5_CONFIG=" + config_path(),
          "KRB5CCNAME=FILE:" + (ccache.empty() ? dir_ + "/ccache" : ccache),
          "KRB5RCACHEDIR=" + dir_};
}

std::vector<std::string> Krb5Realm::slapd_environment() const {
  return {"KRB5_CONFIG=" + config_path(), "KRB5_KTNAME=FILE:" + service_keytab(),
          "KRB5RCACHEDIR=" + dir_, "KRB5CCNAME=FILE:" + dir_ + "/slapd.ccache"};
}

// Originals are saved only on the first call after a restore, so each test's call keeps the values
// from before the realm; an unset variable is saved as "\x01". KRB5_CLIENT_KTNAME is unset because
// client_environment gives it no value.
void Krb5Realm::use_in_this_process(const std::string& ccache) {
  if (!env_changed_) {
    saved_env_.clear();
    for (const char* name : kClientVariables) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v != nullptr ? v : "\x01");
    }
    env_changed_ = true;
  }
  ::unsetenv("KRB5_CLIENT_KTNAME");
  // Splits each setting at its first '='.
  for (const std::string& setting : client_environment(ccache)) {
    std::string name = setting.substr(0, setting.find('='));
    ::setenv(name.c_str(), setting.substr(name.size() + 1).c_str(), 1);
  }
}

void Krb5Realm::restore_process_environment() {
  if (!env_changed_) return;
  for (const auto& [name, value] : saved_env_) {
    // The marker means the variable was unset before, so it is removed rather than set.
    if (value == "\x01") {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  env_changed_ = false;
}

// Writes a client krb5.conf, a kdc.conf and an empty ACL, all under dir_, so realms share no
// state.
bool Krb5Realm::write_config() {
  std::string realm = kRealm;
  std::string kdc = "127.0.0.1:" + std::to_string(port_);
  // No DNS, no reverse lookups and no qualifying of short names: the
  // service principal is built from the host name exactly as the client
  // was given it. TCP first, since UDP has no connection to refuse. The
  // acceptor takes any ldap/ key of its keytab, whichever name the client
  // used.
  std::string krb5 =
      "[libdefaults]\n"
      " default_realm = " + realm + "\n"
      " dns_lookup_kdc = false\n"
      " dns_lookup_realm = false\n"
      " rdns = false\n"
      " dns_canonicalize_hostname = false\n"
      " qualify_shortname = \"\"\n"
      " udp_preference_limit = 1\n"
      " ignore_acceptor_hostname = true\n"
      " default_ccache_name = FILE:" + dir_ + "/ccache\n"
      "[realms]\n " + realm + " = {\n  kdc = " + kdc + "\n }\n"
      "[domain_realm]\n localhost = " + realm + "\n 127.0.0.1 = " + realm + "\n";
  std::string module_dir = db_module_dir(kdc_program("krb5kdc"));
  std::string kdcconf =
      "[kdcdefaults]\n"
      " kdc_listen = " + kdc + "\n"
      " kdc_tcp_listen = " + kdc + "\n"
      "[realms]\n " + realm + " = {\n"
      "  database_name = " + dir_ + "/principal\n"
      "  key_stash_file = " + dir_ + "/stash\n"
      "  acl_file = " + dir_ + "/kadm5.acl\n"
      "  max_life = 10h\n"
      "  supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
      " }\n"
      "[logging]\n kdc = FILE:" + dir_ + "/kdc.log\n admin_server = FILE:" + dir_ + "/kadmin.log\n";
  // An installed KDC finds its own modules, so only a directory outside /usr/lib/ is written.
  if (!module_dir.empty() && module_dir.rfind("/usr/lib/", 0) != 0) {
    kdcconf += "[dbmodules]\n db_module_dir = " + module_dir + "\n";
  }
  if (!write_text(config_path(), krb5, 0644) || !write_text(dir_ + "/kdc.conf", kdcconf) ||
      !write_text(dir_ + "/kadm5.acl", "")) {
    error_ = "cannot write the realm's configuration in " + dir_;
    return false;
  }
  return true;
}

int Krb5Realm::run(const std::vector<std::string>& argv, std::string* out,
                   const std::string& input) const {
  std::vector<std::string> args = argv;
  // A bare name is resolved in the KDC directories, then the client ones; a path with a slash is
  // run as given.
  if (!args.empty() && args[0].find('/') == std::string::npos) {
    std::string p = kdc_program(args[0]);
    if (p.empty()) p = client_program(args[0]);
    if (!p.empty()) args[0] = p;
  }
  std::string in_path;
  if (!input.empty()) {
    in_path = dir_ + "/program.in";
    if (!write_text(in_path, input)) return -1;
  }
  std::string out_path = dir_ + "/program.out";
  // KRB5_KDC_PROFILE makes kdb5_util and kadmin.local read this realm's kdc.conf.
  std::vector<std::string> env = client_environment("");
  env.push_back("KRB5_KDC_PROFILE=" + dir_ + "/kdc.conf");
  int rc = run_program(args, in_path, out_path, 60, env);
  // The output is read before both files are removed, so the next run starts fresh.
  if (out != nullptr) *out = read_text(out_path);
  ::unlink(out_path.c_str());
  if (!in_path.empty()) ::unlink(in_path.c_str());
  return rc;
}

bool Krb5Realm::kadmin(const std::string& query) {
  std::string out;
  int rc = run({"kadmin.local", "-r", kRealm, "-q", query}, &out);
  // kadmin.local reports most failures on its output with status 0.
  if (rc != 0 || out.find("rror") != std::string::npos || out.find("not found") != std::string::npos) {
    // Cutting the query at " -pw " keeps the password out of error_.
    error_ = "kadmin.local -q '" + query.substr(0, query.find(" -pw ")) + "' failed: " + out;
    return false;
  }
  return true;
}

bool Krb5Realm::add_user(const std::string& name, const std::string& password,
                         const std::string& keytab) {
  if (!kadmin("addprinc -pw " + password + " " + name)) return false;
  // -norandkey keeps the password's keys: plain ktadd would replace them.
  return keytab.empty() || kadmin("ktadd -norandkey -k " + keytab + " " + name);
}

bool Krb5Realm::add_random_principal(const std::string& name) {
  return kadmin("addprinc -randkey " + name);
}

bool Krb5Realm::kinit(const std::string& name, const std::string& password,
                      const std::string& ccache, const std::string& keytab) {
  // With a keytab, kinit uses -k -t and gets no input; otherwise the password and a newline go to
  // its standard input.
  std::vector<std::string> argv{"kinit", "-c", "FILE:" + (ccache.empty() ? dir_ + "/ccache" : ccache)};
  if (!keytab.empty()) argv.insert(argv.end(), {"-k", "-t", keytab});
  argv.push_back(name);
  std::string out;
  int rc = run(argv, &out, keytab.empty() ? password + "\n" : "");
  if (rc != 0) {
    error_ = "kinit " + name + " failed (" + std::to_string(rc) + "): " + out;
    return false;
  }
  return true;
}

std::string Krb5Realm::log_tail() const {
  std::string log = read_text(dir_ + "/kdc.log") + read_text(dir_ + "/krb5kdc.out");
  // Keeps the last 2000 bytes of the KDC log and krb5kdc's own output, for error messages.
  return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

bool Krb5Realm::start() {
  // Returns at once while a KDC is running.
  if (pid_ > 0) return true;
  if (dir_.empty() || port_ == 0) {
    if (error_.empty()) error_ = "the realm's directory or port could not be prepared";
    return false;
  }
  std::string why;
  if (!available(&why)) {
    error_ = why;
    return false;
  }
  auto began = Clock::now();
  if (!write_config()) return false;
  std::string out;
  // The master key protects the stash only; the database lives and dies
  // with the directory, so a random one is enough.
  std::string master = random_secret();
  // create -s asks for the master key twice and writes the stash, so the KDC starts without
  // prompting.
  if (run({"kdb5_util", "-r", kRealm, "create", "-s"}, &out, master + "\n" + master + "\n") != 0) {
    error_ = "kdb5_util create failed: " + out;
    return false;
  }
  // Both service names share one keytab, so a client may use localhost or 127.0.0.1.
  if (!add_random_principal("ldap/localhost") || !add_random_principal("ldap/127.0.0.1") ||
      !kadmin("ktadd -k " + service_keytab() + " ldap/localhost ldap/127.0.0.1")) {
    return false;
  }
  // A probe user whose ticket tells that the KDC answers.
  std::string probe_keytab = dir_ + "/probe.keytab";
  if (!add_random_principal("probe") || !kadmin("ktadd -k " + probe_keytab + " probe")) return false;

  std::string kdc = kdc_program("krb5kdc");
  std::vector<std::string> env = environment_with(
      {"KRB5_CONFIG=" + config_path(), "KRB5_KDC_PROFILE=" + dir_ + "/kdc.conf"});
  // Pointers into env and argv are built before fork, so the child allocates nothing.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string pidfile = dir_ + "/krb5kdc.pid";
  std::vector<std::string> argv{kdc, "-n", "-P", pidfile, "-r", kRealm};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string log = dir_ + "/krb5kdc.out";
  // Taken before fork so the child can detect a parent that died before the death signal was set.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "cannot start krb5kdc: " + std::string(std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel sends SIGTERM to the child when the parent dies; a parent gone before prctl shows
    // as a changed getppid, and the child exits.
    if (::getppid() != parent) ::_exit(127);
    // stdin is /dev/null; stdout and stderr are appended to krb5kdc.out, which log_tail reads.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || o < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    // Closes every inherited descriptor above 2, falling back to a loop when close_range fails.
    if (::close_range(3, ~0u, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    ::execve(argv[0].c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  std::string probe_cache = dir_ + "/probe.ccache";
  while (std::chrono::duration<double>(Clock::now() - began).count() < 10.0) {
    int status = 0;
    // A KDC that exits during start-up is reaped here and reported with its log.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      error_ = "krb5kdc exited during start-up:\n" + log_tail();
      return false;
    }
    std::string ignored;
    // A ticket from the probe keytab proves the KDC answers; tries every 50 ms, up to 10 s.
    if (run({"kinit", "-c", "FILE:" + probe_cache, "-k", "-t", probe_keytab, "probe"}, &ignored) ==
        0) {
      // Counted from before the configuration was written, so it includes database creation.
      start_seconds_ = std::chrono::duration<double>(Clock::now() - began).count();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "krb5kdc issued no ticket within 10 s:\n" + log_tail();
  stop();
  return false;
}

void Krb5Realm::stop() {
  if (pid_ <= 0) return;
  // SIGTERM first, then waitpid every 10 ms; after 5 s, SIGKILL and a blocking wait. ECHILD means
  // the child is already reaped.
  if (is_krb5kdc(pid_)) ::kill(pid_, SIGTERM);
  auto began = Clock::now();
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (std::chrono::duration<double>(Clock::now() - began).count() > 5.0) {
      if (is_krb5kdc(pid_)) ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
}

}  // namespace almanac_test
