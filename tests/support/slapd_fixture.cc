// The private slapd fixture: configuration generation, offline loading,
// start-up with a readiness probe, and shutdown by PID.
//
// The readiness probe speaks LDAP through the harness's own encoder
// (ber_bytes), not through the library under test, so a broken library
// cannot make every integration suite fail at start-up for a misleading
// reason.

#include "support/slapd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ber_bytes.h"

// The process's own environment, which environment_with copies.
extern char** environ;

namespace almanac_test {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes cannot shorten or stretch any timeout measured with
// it.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Looks a program up on PATH and in the sbin directories, which ordinary
// users often lack on their PATH although slapd lives there.
std::string find_program(const std::string& name) {
  // The fixed directories are appended after PATH, so PATH entries win; with PATH "/opt/x/bin" the
  // order is /opt/x/bin, /usr/sbin, /usr/local/sbin, /sbin, /usr/bin, /bin.
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty components, from "::" or a leading colon, are skipped rather than read as the current
    // directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// Loops because write may take fewer bytes than offered; EINTR retries, any other short result
// closes and fails. mode applies only when the file is created, and close's own result counts as
// the outcome.
bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Probes whether ::1 can be bound on any port; only then is slapd asked to listen on IPv6 as well.
bool loopback6_available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Quotes a configuration value for slapd.conf.
std::string conf_quote(const std::string& v) {
  // Escapes double quotes and backslashes with a backslash; e.g. a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Reads whole LDAP messages from a socket until one with the given
// operation tag arrives, the peer closes, or the deadline passes.
bool await_op(int fd, std::uint8_t op_tag, double timeout) {
  // buf gathers bytes across recv calls; complete messages are cut from its front, and any partial
  // tail waits for more data.
  Bytes buf;
  auto start = Clock::now();
  for (;;) {
    // Negative means the buffered bytes cannot form a message, 0 means more bytes are needed,
    // positive is the length of the first whole message.
    long size = ber::frame_size(buf.data(), buf.size());
    if (size < 0) return false;
    if (size > 0) {
      Bytes one(buf.begin(), buf.begin() + size);
      buf.erase(buf.begin(), buf.begin() + size);
      ldap::MessageView m = ldap::parse_message(one);
      // Messages that fail to parse or carry another tag are dropped, and the next buffered
      // message is examined before reading again.
      if (m.ok && m.op_tag == op_tag) return true;
      continue;
    }
    // Recomputed each round, so the whole wait is bounded by timeout, not each poll.
    double left = timeout - seconds_since(start);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The extra millisecond stops a small remainder from truncating to 0, which would make poll
    // return at once; 0.0004 s left gives 0 + 1 = 1 ms.
    int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    std::uint8_t chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero count means the peer closed before the wanted reply came.
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Checks the three programs and core.schema; *why, when given, names the first thing missing.
bool slapd_available(std::string* why) {
  for (const char* p : {"slapd", "slapadd", "slappasswd"}) {
    if (find_program(p).empty()) {
      if (why) {
        *why = std::string(p) +
               " is not installed (Debian packages slapd and ldap-utils; run scripts/deps.sh)";
      }
      return false;
    }
  }
  if (::access("/etc/ldap/schema/core.schema", R_OK) != 0) {
    if (why) *why = "/etc/ldap/schema/core.schema is missing (Debian package slapd)";
    return false;
  }
  return true;
}

// Copies the current environment without the variables that extra redefines, then appends extra;
// with PATH=/bin set and extra {"PATH=/x"}, only PATH=/x remains, at the end.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Compares name plus "=" as a prefix of the extra entry, so PATH is not replaced by PATHX=....
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int run_program(const std::vector<std::string>& argv, const std::string& stdin_path,
                const std::string& out_path, double timeout_seconds,
                const std::vector<std::string>& environment) {
  if (argv.empty()) return -1;
  // A bare name is looked up through find_program; a name containing a slash is used as it stands.
  std::string exe = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
  if (exe.empty()) return -1;
  std::vector<char*> args;
  // posix_spawn takes char* pointers; they point into argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from stdin_path, or /dev/null when it is empty; stdout is opened on
  // out_path (truncated, 0600) and stderr is then duplicated from it, so both land in one file.
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Keep the test's own descriptors (client sockets) out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The client programs (ldapsearch, ldapmodify, ...) read no client
  // configuration: neither this machine's ldap.conf nor the caller's
  // ldaprc or LDAP* variables may change what a test sees. Settings the
  // caller passes in environment are kept.
  std::vector<std::string> env_entries = {"LDAPNOINIT=1"};
  // environment_with has already applied the caller's settings; this pass drops every other
  // LDAP-prefixed variable, keeping only entries the caller passed verbatim.
  for (const std::string& e : environment_with(environment)) {
    bool asked = false;
    for (const std::string& x : environment) asked = asked || x == e;
    if (asked || e.compare(0, 4, "LDAP") != 0) env_entries.push_back(e);
  }
  std::vector<char*> env;
  // env points into env_entries' strings, which must stay unchanged until posix_spawn returns.
  for (std::string& e : env_entries) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // -1 covers an empty argv, an unknown program, spawn failure, timeout and death by signal;
  // otherwise the tool's exit status is returned.
  if (rc != 0) return -1;

  auto start = Clock::now();
  int status = 0;
  // The poll interval starts at 200 µs and doubles until it reaches 25.6 ms (200, 400, ..., 12800,
  // then 25600, the first value not below 20000), so quick tools return fast and slow ones are not
  // checked in a busy loop.
  int sleep_us = 200;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    // On timeout the child is killed and reaped, so no zombie is left.
    if (seconds_since(start) > timeout_seconds) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    if (sleep_us < 20000) sleep_us *= 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only takes effect when applied to the options before they are passed to SlapdServer, which keeps
// its own copy and writes the configuration from it.
void SlapdOptions::enable_sort_and_vlv() {
  modules.push_back("sssvlv");
  database_config.push_back("overlay sssvlv");
}

// Makes cn=default,ou=policies,<suffix> the default policy with lockout and appends LDIF for the
// ou and the policy entry, which load_data hands to slapadd. Zero or negative arguments leave
// their attribute out; max_failures 3 adds pwdLockout TRUE and pwdMaxFailure 3.
void SlapdOptions::enable_password_policy(int max_failures, long max_age_seconds,
                                          long expire_warning_seconds) {
  std::string policy = "cn=default,ou=policies," + suffix;
  modules.push_back("ppolicy");
  database_config.push_back("overlay ppolicy");
  database_config.push_back("ppolicy_default " + conf_quote(policy));
  database_config.push_back("ppolicy_use_lockout");
  std::string entry = "dn: ou=policies," + suffix +
                      "\nobjectClass: top\nobjectClass: organizationalUnit\nou: policies\n\n"
                      "dn: " + policy +
                      "\nobjectClass: top\nobjectClass: device\nobjectClass: pwdPolicy\ncn: default\n"
                      "pwdAttribute: userPassword\n";
  if (max_failures > 0) {
    entry += "pwdLockout: TRUE\npwdMaxFailure: " + std::to_string(max_failures) + "\n";
  }
  if (max_age_seconds > 0) entry += "pwdMaxAge: " + std::to_string(max_age_seconds) + "\n";
  if (expire_warning_seconds > 0) {
    entry += "pwdExpireWarning: " + std::to_string(expire_warning_seconds) + "\n";
  }
  // The surrounding blank lines keep these entries apart from LDIF already in ldif.
  ldif += "\n" + entry + "\n";
}

// Splits at the first comma and the first '=' to get the naming attribute; "ou=remote,dc=x" gives
// "ou" with value "remote", written beside ref: url.
std::string referral_ldif(const std::string& dn, const std::string& url) {
  std::string rdn = dn.substr(0, dn.find(','));
  std::string type = rdn.substr(0, rdn.find('='));
  std::string value = rdn.substr(rdn.find('=') + 1);
  return "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\n" +
         ldif_line(type, value) + "ref: " + url + "\n\n";
}

// Starts servers in order and stops at the first failure, copying its error; servers already
// started keep running.
bool start_all(std::initializer_list<SlapdServer*> servers, std::string* error) {
  for (SlapdServer* s : servers) {
    if (!s->start()) {
      *error = s->error();
      return false;
    }
  }
  return true;
}

SlapdServer::SlapdServer() : SlapdServer(SlapdOptions()) {}

// A failure here only records error_, which start() then reports.
SlapdServer::SlapdServer(SlapdOptions options) : options_(std::move(options)) { prepare_dir(); }

// Stops slapd before deleting its directory (database, configuration, log); removal errors are
// ignored.
SlapdServer::~SlapdServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool SlapdServer::prepare_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp rewrites the XXXXXX in place, so it needs this writable, NUL-terminated copy.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/almanac-slapd-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    error_ = "cannot create a temporary directory: " + std::string(std::strerror(errno));
    return false;
  }
  dir_ = buf.data();
  port_ = free_port();
  tls_port_ = free_port();
  if (port_ == 0) {
    error_ = "cannot find a free port on 127.0.0.1";
    return false;
  }
  return true;
}

std::string SlapdServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
// Reuses port_, because spawn_and_wait gives the ::1 listener the same port when ipv6_ is set.
std::string SlapdServer::host6() const { return "[::1]:" + std::to_string(port_); }
std::string SlapdServer::url() const { return "ldap://" + host(); }
std::string SlapdServer::url6() const { return "ldap://" + host6(); }
std::string SlapdServer::ldapi_path() const { return dir_ + "/ldapi"; }
std::string SlapdServer::ldapi_url() const {
  std::string url = "ldapi://";
  for (char ch : ldapi_path()) {
    if (ch == '/' || ch == '%' || ch == ':' || ch == '?' || ch == ' ') {
      char esc[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(ch));
      url += esc;
    } else {
      url += ch;
    }
  }
  return url;
}

void SlapdServer::write_sasl_config(std::ostream& c) const {
  const SlapdSaslOptions& o = options_.sasl;
  if (!o.enabled) return;
  // Maps identities from password mechanisms to people entries, dropping any @realm and optional
  // realm RDN; uid=alice@x,cn=digest-md5,cn=auth becomes uid=alice,ou=people,<suffix>.
  c << "authz-regexp \"^uid=([^,@]+)(@[^,]*)?,(cn=[^,]+,)?cn=(plain|login|cram-md5|digest-md5|ntlm|"
       "scram-sha-[0-9]+),cn=auth$\" \"uid=$1,ou=people,"
    << options_.suffix << "\"\n";
  // Maps a peer-credential EXTERNAL identity of uid 0 and gid 0 (root over ldapi) to the admin DN.
  c << "authz-regexp \"^gidNumber=0[+]uidNumber=0,cn=peercred,cn=external,cn=auth$\" \""
    << admin_dn() << "\"\n";
  if (!o.kerberos_realm.empty()) {
    // slapd lowers the name's case. The mechanism strips the realm from a
    // principal of the KDC's default realm (the component that follows is
    // slapd's own sasl-realm) and keeps any other realm in the user part,
    // where only this one is let through.
    std::string realm;
    // Lowercases the realm and makes each dot literal; EXAMPLE.ORG becomes example[.]org.
    for (char ch : o.kerberos_realm) {
      if (ch == '.') {
        realm += "[.]";
      } else {
        realm += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    // The user part excludes '/', so principals containing a slash do not map.
    c << "authz-regexp \"^uid=([^,@/]+)(@" << realm
      << ")?,(cn=[^,]+,)?cn=(gssapi|gss-spnego|gs2-krb5),cn=auth$\" \"uid=$1,ou=people,"
      << options_.suffix << "\"\n";
  }
  if (!o.realm.empty()) c << "sasl-realm " << o.realm << "\n";
  if (!o.secprops.empty()) c << "sasl-secprops " << o.secprops << "\n";
  if (!o.cbinding.empty()) c << "sasl-cbinding " << o.cbinding << "\n";
  if (!o.sasldb_users.empty()) c << "sasl-auxprops sasldb\n";
}

// Writes a Cyrus options file naming a private sasldb2, then adds each user with saslpasswd2.
// Succeeds without doing anything when SASL is off or lists no users.
bool SlapdServer::make_sasldb() {
  const SlapdSaslOptions& o = options_.sasl;
  if (!o.enabled || o.sasldb_users.empty()) return true;
  std::string conf_dir = dir_ + "/sasl2";
  if (::mkdir(conf_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = "cannot create " + conf_dir;
    return false;
  }
  std::string conf =
      "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: " + dir_ + "/sasldb2\n";
  if (!o.mech_list.empty()) conf += "mech_list: " + o.mech_list + "\n";
  if (!write_file(conf_dir + "/slapd.conf", conf, 0600)) {
    error_ = "cannot write the Cyrus options file";
    return false;
  }
  for (const auto& [name, password] : o.sasldb_users) {
    // Each password goes to saslpasswd2 -p as standard input from a 0600 file that is removed
    // right after, so it never appears on a command line.
    std::string pw = dir_ + "/sasluser.pw";
    if (!write_file(pw, password, 0600)) return false;
    std::string out = dir_ + "/saslpasswd2.out";
    int rc = run_program(
        {find_program("saslpasswd2"), "-p", "-c", "-f", dir_ + "/sasldb2", "-u", o.realm, name}, pw,
        out, 30);
    ::unlink(pw.c_str());
    if (rc != 0) {
      error_ = "saslpasswd2 failed: " + read_file(out);
      return false;
    }
  }
  return true;
}

// The result goes in front of slapd's argv in spawn_and_wait; it is empty when no sasldb is used.
std::vector<std::string> SlapdServer::sasl_launch_prefix() const {
  // Debian's slapd reads Cyrus's options only from /etc/ldap/sasl2: a
  // private mount namespace puts the server's own directory there, for it
  // alone; the PID stays slapd's.
  if (!options_.sasl.enabled || options_.sasl.sasldb_users.empty()) return {};
  return bind_mount_prefix(dir_ + "/sasl2", "/etc/ldap/sasl2");
}

// sh receives from and onto as $1 and $2 ("sh" fills $0), mounts, shifts them off and execs the
// arguments the caller appends, so the final process is that command in its own mount namespace.
std::vector<std::string> bind_mount_prefix(const std::string& from, const std::string& onto) {
  return {find_program("unshare"),
          "-m",
          "--propagation",
          "private",
          "sh",
          "-c",
          "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
          "sh",
          from,
          onto};
}

// Takes the suffix from the server and leaves out the suffix entry, which load_data writes itself
// when suffix_entry is set.
PeopleSet SlapdServer::people() const {
  PeopleSet p = options_.people;
  p.suffix = options_.suffix;
  p.with_suffix_entry = false;
  return p;
}

// Order: hash the root password, write the admin password file, create the database directory,
// write slapd.conf, build the sasldb. Each failure sets error_ and stops.
bool SlapdServer::write_config() {
  // The root password is hashed by slappasswd, read from a private file so
  // that it never appears on a command line or in the configuration.
  std::string secret = dir_ + "/rootpw.in";
  if (!write_file(secret, options_.admin_password, 0600)) {
    error_ = "cannot write " + secret;
    return false;
  }
  std::string hash_out = dir_ + "/rootpw.out";
  int rc = run_program({find_program("slappasswd"), "-T", secret, "-h", "{SSHA}"}, "", hash_out, 30);
  ::unlink(secret.c_str());
  std::string hash = read_file(hash_out);
  ::unlink(hash_out.c_str());
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (rc != 0 || hash.rfind("{SSHA}", 0) != 0) {
    error_ = "slappasswd failed: " + hash;
    return false;
  }
  // ldapsearch reads the password from this file (-y) when binding as admin.
  if (!write_file(dir_ + "/admin.pw", options_.admin_password, 0600)) {
    error_ = "cannot write the admin password file";
    return false;
  }

  std::string db = dir_ + "/db";
  if (::mkdir(db.c_str(), 0700) != 0 && errno != EEXIST) {
    error_ = "cannot create " + db;
    return false;
  }

  std::ostringstream c;
  c << "# Generated by the Almanac test harness.\n";
  for (const char* s : {"core", "cosine", "inetorgperson", "nis"}) {
    c << "include /etc/ldap/schema/" << s << ".schema\n";
  }
  c << "pidfile " << dir_ << "/slapd.pid\n"
    << "argsfile " << dir_ << "/slapd.args\n"
    << "modulepath /usr/lib/ldap\n"
    << "moduleload back_mdb\n";
  for (const std::string& m : options_.modules) c << "moduleload " << m << "\n";
  // slapd's default of 500 entries would truncate the large data sets.
  c << "sizelimit unlimited\n";
  for (const std::string& l : options_.global_config) c << l << "\n";
  if (options_.tls.enabled) {
    std::string why;
    // A test PKI is generated into pki_dir() only when no pki_dir was given.
    if (options_.tls.pki_dir.empty() && !make_test_pki(pki_dir(), &why)) {
      error_ = why;
      return false;
    }
    c << slapd_tls_config(options_.tls, pki_dir());
  }
  write_sasl_config(c);
  // maxsize bounds the mdb map at 8 GiB, and dbnosync skips disk flushes. Passwords may be written
  // by their owner, used by anonymous clients only to bind, and are hidden otherwise; all else is
  // readable by everyone.
  c << "\ndatabase mdb\n"
    << "maxsize 8589934592\n"
    << "suffix " << conf_quote(options_.suffix) << "\n"
    << "rootdn " << conf_quote(admin_dn()) << "\n"
    << "rootpw " << hash << "\n"
    << "directory " << db << "\n"
    << "dbnosync\n"
    << "index objectClass eq\n"
    << "index uid,cn,sn,mail eq\n"
    << "access to attrs=userPassword by self write by anonymous auth by * none\n"
    << "access to * by * read\n";
  // Caller lines, including enable_* overlays, come after the built-in access rules.
  for (const std::string& l : options_.database_config) c << l << "\n";
  if (!write_file(config_path(), c.str(), 0600)) {
    error_ = "cannot write " + config_path();
    return false;
  }
  return make_sasldb();
}

// Gathers the suffix entry, generated people, inline LDIF and LDIF files into data.ldif, then
// loads it offline with slapadd before slapd runs. written counts blocks; with none, slapadd is
// skipped.
bool SlapdServer::load_data() {
  std::string path = dir_ + "/data.ldif";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error_ = "cannot write " + path;
    return false;
  }
  bool ok = true;
  long written = 0;
  if (options_.suffix_entry) {
    // Takes the first RDN's value, so "dc=example,dc=org" gives dc and o both "example".
    std::string dc = options_.suffix.substr(0, options_.suffix.find(','));
    std::string value = dc.substr(dc.find('=') + 1);
    std::string e = "dn: " + options_.suffix +
                    "\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\n" +
                    ldif_line("dc", value) + ldif_line("o", value) + "\n";
    // Chaining with && skips later writes after a failure; the error is reported only after
    // fclose.
    ok = ok && std::fwrite(e.data(), 1, e.size(), f) == e.size();
    ++written;
  }
  if (options_.people.count > 0) {
    ok = ok && write_people_ldif(people(), f);
    ++written;
  }
  auto append = [&](const std::string& text) {
    std::string block = "\n" + text + "\n";
    ok = ok && std::fwrite(block.data(), 1, block.size(), f) == block.size();
    ++written;
  };
  if (!options_.ldif.empty()) append(options_.ldif);
  for (const std::string& file : options_.ldif_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fclose(f);
      error_ = "cannot read LDIF file " + file;
      return false;
    }
    append(read_file(file));
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    error_ = "cannot write " + path;
    return false;
  }
  if (written == 0) return true;
  std::string out = dir_ + "/slapadd.out";
  // Allows 600 s, since large people sets take long to load.
  int rc = run_program({find_program("slapadd"), "-f", config_path(), "-q", "-l", path}, "", out, 600);
  if (rc != 0) {
    error_ = "slapadd failed (" + std::to_string(rc) + "):\n" + read_file(out);
    return false;
  }
  // The LDIF can be large (about 93 MB for 100,000 people); the database
  // holds it now.
  ::unlink(path.c_str());
  return true;
}

// Readiness means an LDAP answer: a search with an empty base (message 1) must get its
// search-result-done within 2 s; an accepted connection alone is not enough. On success it unbinds
// (message 2) before closing.
bool SlapdServer::answering() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    Bytes req = ldap::base_search_request(1, "");
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
         await_op(fd, ldap::kSearchResultDone, 2.0);
    if (ok) {
      Bytes bye = ldap::unbind_request(2);
      (void)::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
    }
  }
  ::close(fd);
  return ok;
}

bool SlapdServer::spawn_and_wait() {
  std::string slapd = find_program("slapd");
  std::string listen = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
  if (ipv6_) listen += " ldap://[::1]:" + std::to_string(port_) + "/";
  if (options_.tls.enabled) listen += " ldaps://127.0.0.1:" + std::to_string(tls_port_) + "/";
  if (options_.ldapi) listen += " " + ldapi_url();
  std::vector<std::string> argv = sasl_launch_prefix();
  for (const std::string& a : {slapd, std::string("-d"), options_.log_level, std::string("-f"),
                               config_path(), std::string("-h"), listen}) {
    argv.push_back(a);
  }
  // argv[0] is unshare when the SASL prefix is present, otherwise slapd.
  const std::string program = argv[0];
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is built before fork, leaving the child only descriptor work and
  // execve.
  std::vector<std::string> env = environment_with(options_.environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard input from /dev/null and output into the log: a background
  // child holding the test runner's pipes open would hang CI. The server is
  // told to stop when the test process dies, so a crashing test leaves no
  // stray slapd behind. (The signal follows the thread that started the
  // server: start servers from the main thread or one that outlives them.)
  std::string log = log_path();
  // Taken before fork so the child can tell whether its parent died before the death signal was
  // set.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "cannot start slapd: " + std::string(std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl would never send the signal, so the child gives up instead
    // of running unwatched.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Descriptors the test process holds (client sockets above all) must
    // not live on in the server, or closing them would not end the
    // connection.
    if (::close_range(3, ~0u, 0) != 0) {
      // Fallback when close_range fails: closes the first 4096 descriptors one by one.
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;

  auto start = Clock::now();
  // Checks every 50 ms: an exited child fails with the log tail; an answer means ready. On timeout
  // the server is stopped.
  while (seconds_since(start) < options_.start_timeout) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      error_ = "slapd exited during start-up; log tail:\n" + log_tail();
      return false;
    }
    if (answering()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "slapd did not answer within " + std::to_string(options_.start_timeout) +
           " s; log tail:\n" + log_tail();
  stop();
  return false;
}

// Returns true at once while a server runs. Configuration and data are made only on the first
// start; later starts reuse them, so data changed by tests survives a stop and start.
bool SlapdServer::start() {
  if (pid_ > 0) return true;
  if (dir_.empty() || port_ == 0) {
    if (error_.empty()) error_ = "the server's directory could not be prepared";
    return false;
  }
  std::string why;
  if (!slapd_available(&why)) {
    error_ = why;
    return false;
  }
  // Cleared only after the checks pass, so their message is kept.
  error_.clear();
  if (!loaded_) {
    ipv6_ = options_.ipv6 && loopback6_available();
    if (!write_config() || !load_data()) return false;
    loaded_ = true;
  }
  return spawn_and_wait();
}

namespace {

// Only signal the process when it is the slapd we started.
bool is_slapd(int pid) {
  // /proc/<pid>/comm holds the command name; the prefix test accepts names starting with "slapd".
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  return comm.rfind("slapd", 0) == 0;
}

}  // namespace

// Sends SIGTERM and polls every 10 ms for up to 10 s, then SIGKILL and a blocking wait. ECHILD
// means the child is already reaped.
void SlapdServer::stop() {
  if (pid_ <= 0) return;
  if (is_slapd(pid_)) ::kill(pid_, SIGTERM);
  auto start = Clock::now();
  int status;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (seconds_since(start) > 10.0) {
      if (is_slapd(pid_)) ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = 0;
}

// SIGKILL without a clean shutdown, blocking until the child is reaped.
void SlapdServer::kill_hard() {
  if (pid_ <= 0) return;
  if (is_slapd(pid_)) ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

// -x binds simply, -LLL prints bare LDIF, ldif-wrap=no keeps each value on one line; as_admin
// binds with the password from admin.pw.
int SlapdServer::ldapsearch(const std::vector<std::string>& args, std::string* out,
                            bool as_admin) const {
  std::vector<std::string> argv{"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url()};
  if (as_admin) {
    argv.insert(argv.end(), {"-D", admin_dn(), "-y", dir_ + "/admin.pw"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::string path = dir_ + "/ldapsearch.out";
  int rc = run_program(argv, "", path, 600);
  if (out) *out = read_file(path);
  ::unlink(path.c_str());
  return rc;
}

// Runs tool bound as admin, with input_ldif as standard input when not empty and /dev/null
// otherwise; temporary files are removed afterwards.
int SlapdServer::ldap_tool(const std::string& tool, const std::vector<std::string>& args,
                           const std::string& input_ldif, std::string* out) const {
  std::vector<std::string> argv{tool, "-x", "-H", url(), "-D", admin_dn(), "-y", dir_ + "/admin.pw"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string in_path;
  if (!input_ldif.empty()) {
    in_path = dir_ + "/tool.in";
    if (!write_file(in_path, input_ldif)) return -1;
  }
  std::string path = dir_ + "/tool.out";
  int rc = run_program(argv, in_path, path, 600);
  if (out) *out = read_file(path);
  ::unlink(path.c_str());
  if (!in_path.empty()) ::unlink(in_path.c_str());
  return rc;
}

// Reads the database through the configuration file, not over LDAP.
int SlapdServer::slapcat(std::string* out) const {
  std::string path = dir_ + "/slapcat.out";
  int rc = run_program({find_program("slapcat"), "-f", config_path(), "-o", "ldif-wrap=no"}, "", path, 600);
  if (out) *out = read_file(path);
  ::unlink(path.c_str());
  return rc;
}

// Searches the whole suffix as admin and normalises the parsed entries; on failure *why holds up
// to 500 characters of output.
bool SlapdServer::read_all(NormalEntries* out, std::string* why) const {
  std::string text;
  int rc = ldapsearch({"-b", options_.suffix, "-s", "sub", "(objectClass=*)"}, &text, true);
  if (rc != 0) {
    if (why) *why = "ldapsearch failed (" + std::to_string(rc) + "): " + text.substr(0, 500);
    return false;
  }
  std::vector<LdifEntry> entries;
  if (!parse_ldif(text, &entries, why)) return false;
  *out = normalise(entries);
  return true;
}

std::string SlapdServer::log_tail(int lines) const {
  std::string log = read_file(log_path());
  std::size_t pos = log.size();
  int seen = 0;
  while (pos > 0 && seen <= lines) {
    pos = log.rfind('\n', pos - 1);
    if (pos == std::string::npos) {
      pos = 0;
      break;
    }
    ++seen;
  }
  return log.substr(pos);
}

}  // namespace almanac_test
