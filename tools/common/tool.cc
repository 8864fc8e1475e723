// The shared option parser, connection set-up and error reports of the
// command-line tools.
#include "common/tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)
#include <sasl/sasl.h>
#endif
#ifdef ALMANAC_HAVE_TLS
#include <openssl/crypto.h>
#endif

#include "common/client_config.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#endif

// The socket ldapi:/// names: where Debian's slapd listens.
#ifndef ALMANAC_DEFAULT_LDAPI
#define ALMANAC_DEFAULT_LDAPI "/var/run/slapd/ldapi"
#endif

namespace almanac_tools {
namespace {

// The OID that both -M and "-e manageDSAit" put into a control, so the two spellings send the same
// request control.
constexpr const char* kManageDsaItOid = "2.16.840.1.113730.3.4.2";

// Entries come in pairs, an option letter and then its help text. print_help steps through the
// array two at a time, so every letter must be followed by exactly one text. A text is shown only
// when its letter is among the tool's common options, or when it is 'd'.
const char* const kCommonHelp[] = {
    "H",
    "  -H hosts   LDAP URLs (ldap://host:port, ldaps://host:port) or host[:port]\n"
    "             names, separated by spaces or commas; tried in order (default\n"
    "             the configuration's URI, else localhost:389); ldaps and ldap\n"
    "             URLs cannot be mixed. ldapi://PATH (the socket's path\n"
    "             percent-encoded, e.g. ldapi://%2Frun%2Fslapd%2Fldapi) reaches\n"
    "             a server on a local socket; ldapi:/// is " ALMANAC_DEFAULT_LDAPI "\n",
    "Z",
    "  -Z         StartTLS; go on in the clear if the server declines\n"
    "  -ZZ        StartTLS, required\n",
    "C",
    "  -C file    trusted CA certificates (PEM) for TLS (default: the system's)\n",
    "T",
    "  -T file    client certificate (PEM) for TLS\n",
    "K",
    "  -K file    private key of the client certificate (PEM)\n",
    "D",
    "  -D dn      bind DN for a simple bind\n",
    "w",
    "  -w passwd  bind password (visible to other local users; prefer -W or -y)\n",
    "W",
    "  -W         prompt for the bind password (not echoed)\n",
    "y",
    "  -y file    read the bind password from file (one trailing newline is\n"
    "             dropped)\n",
    "x",
    "  -x         simple authentication (accepted for habit)\n",
    "v",
    "  -v         report progress on standard error\n",
    "n",
    "  -n         show what would be done, change nothing\n",
    "c",
    "  -c         continue after errors (the exit code is the first error's)\n",
    "f",
    "  -f file    read input from file instead of standard input\n",
    "M",
    "  -M         send the manageDsaIT control (treat referrals as entries)\n",
    "e",
    "  -e [!]ext  extra control: a dotted OID[=value], manageDSAit, relax or\n"
    "             noop; '!' makes it critical\n",
    "o",
    "  -o nettimeout=SECONDS  give up connecting after this long\n"
    "  -o ldif-wrap=N|no  fold output lines at N columns (default 76) or not\n"
    "  -o recover=yes|no  when the connection is lost, go on with the next\n"
    "             server, bound again as before (default no); requests in\n"
    "             flight then are reported, never sent again\n"
    "  -o tls_reqcert=never|allow|try|demand  server certificate check for TLS\n"
    "             (default demand)\n"
    "  -o SASL_CBINDING=none|tls-unique|tls-endpoint  TLS channel binding for\n"
    "             SASL (default none); with one, a -PLUS mechanism is preferred\n",
    "Y",
    "  -Y mech    SASL bind with this mechanism (e.g. EXTERNAL, SCRAM-SHA-256);\n"
    "             without it, -U, -X, -R, -O or -Q ask for a SASL bind with\n"
    "             the server's best mechanism that can start here\n",
    "d",
    "  -d level   protocol trace on standard error: 1 connections, requests and\n"
    "             results; 2 adds a hex dump of each message (-1: everything);\n"
    "             passwords are never shown\n",
    "U",
    "  -U name    SASL authentication identity\n",
    "X",
    "  -X id      SASL authorisation identity\n",
    "R",
    "  -R realm   SASL realm\n",
    "O",
    "  -O props   SASL security properties, e.g. minssf=56,noanonymous\n",
    "Q",
    "  -Q         quiet SASL: no report of the mechanism and strength\n",
    "N",
    "  -N         SASL service host as given, not looked up (the default)\n",
    "h",
    "  -h, --help this help\n"
    "  --version  the versions of the tool, the library, TLS and SASL\n",
};

// Appended after every tool's help, whatever options that tool takes.
const char kConfigHelp[] =
    "Defaults come from the client configuration other LDAP tools read:\n"
    "/etc/ldap/ldap.conf (or /etc/openldap/ldap.conf), ~/ldaprc, ~/.ldaprc,\n"
    "./ldaprc, the files named by LDAPCONF and LDAPRC, then LDAP<KEY>\n"
    "variables (LDAPURI, LDAPBASE, ...); LDAPNOINIT=1 reads none. Keys: URI BASE\n"
    "BINDDN DEREF SIZELIMIT TIMELIMIT TIMEOUT NETWORK_TIMEOUT REFERRALS TLS_CACERT\n"
    "TLS_CACERTDIR TLS_CERT TLS_KEY TLS_REQCERT SASL_MECH SASL_REALM SASL_AUTHCID\n"
    "SASL_AUTHZID SASL_SECPROPS. The command line wins; -v names the files read.\n";

// Accepts only a whole decimal number from 0 to max. For example, "30" passes; "", "30s", "-1" and
// anything above max fail, and *out is then left unchanged.
bool parse_count(const char* text, long max, long* out) {
  char* end = nullptr;
  // strtol reports overflow only through errno, so errno is cleared first so that a value left
  // over from an earlier call is not mistaken for a range error.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// The socket path of an ldapi URL, for ldap_init (which takes an
// absolute path as a local socket). False with why for a path that is not
// absolute, or a path written without percent-encoding (ldapi:///run/x
// names the default socket and a DN "run/x", never /run/x).
bool local_socket_path(const LDAPURLDesc* url, const std::string& item, std::string* path,
                       std::string* why) {
  // With no host part the URL can still name a socket. An empty host means either the default
  // socket or a path that was written without percent-encoding.
  std::string host = url->lud_host != nullptr ? url->lud_host : "";
  if (host.empty()) {
    std::string dn = url->lud_dn != nullptr ? url->lud_dn : "";
    if (!dn.empty() && dn.find('=') == std::string::npos) {
      std::string encoded;
      for (char c : dn) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
      *why = item + ": write the socket's path percent-encoded, as ldapi://%2F" + encoded;
      return false;
    }
    host = ALMANAC_DEFAULT_LDAPI;
  }
  // host is never empty here, because an empty host was replaced by the default above, so indexing
  // host[0] is in range.
  if (host[0] != '/') {
    *why = item + ": the socket's path must be absolute";
    return false;
  }
  *path = host;
  return true;
}

// Turns the -H argument (URLs or host[:port] names) into a host list for
// ldap_init: "host:port host:port ...", IPv6 addresses in brackets; or,
// for one ldapi URL, the socket's path.
bool make_host_list(const std::string& arg, std::string* out, bool* secure_list, std::string* why) {
  std::string list;
  std::string local;
  // The counts of URLs of each kind and of all items decide the checks after the loop. An ldapi
  // URL counts as an item but as neither plain nor secured.
  int plain = 0;
  int secured = 0;
  int items = 0;
  size_t i = 0;
  while (i < arg.size()) {
    while (i < arg.size() && (arg[i] == ' ' || arg[i] == ',' || arg[i] == '\t')) ++i;
    size_t start = i;
    while (i < arg.size() && arg[i] != ' ' && arg[i] != ',' && arg[i] != '\t') ++i;
    // Reached only when separators ran to the end of arg, so the outer loop then ends.
    if (start == i) continue;
    std::string item = arg.substr(start, i - start);
    std::string host;
    ++items;
    // "://" marks a URL, and the library parses it. Anything else is taken as a host[:port] name.
    if (item.find("://") != std::string::npos) {
      LDAPURLDesc* url = nullptr;
      if (ldap_url_parse_no_defaults(item.c_str(), &url, 0) != 0 || url == nullptr) {
        *why = "not a valid LDAP URL: " + item;
        return false;
      }
      // The socket path goes to local, not to list, so a later ldapi URL overwrites an earlier
      // one. The items > 1 check below refuses both cases.
      if ((url->lud_options & LDAP_URL_OPT_LDAPI) != 0) {
        bool ok = local_socket_path(url, item, &local, why);
        ldap_free_urldesc(url);
        if (!ok) return false;
        continue;
      }
      bool secure = (url->lud_options & LDAP_URL_OPT_SECURE) != 0;
      std::string name = url->lud_host != nullptr ? url->lud_host : "";
      int port = url->lud_port != 0 ? url->lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
      ldap_free_urldesc(url);
      ++(secure ? secured : plain);
      if (name.empty()) name = "localhost";
      // An IPv6 literal contains ':', which would be read as the port separator, so it gets
      // brackets. For example, host "::1" with port 3890 gives "[::1]:3890".
      if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
      host = name + ":" + std::to_string(port);
    } else {
      // A bare name is passed on as written, port and all, and always counts as a plain ldap item.
      host = item;
      ++plain;
    }
    if (!list.empty()) list += ' ';
    list += host;
  }
  // local is set only by an ldapi URL. Its path replaces the whole host list, and the connection
  // is never marked secure.
  if (!local.empty()) {
    // One handle connects to one kind of place, and a socket's path is
    // taken whole.
    if (items > 1) {
      *why = "an ldapi URL cannot be given with other URLs or host names";
      return false;
    }
    *secure_list = false;
    *out = local;
    return true;
  }
  if (list.empty()) {
    *why = "no host given";
    return false;
  }
  if (secured > 0 && plain > 0) {
    // One handle has one kind of connection.
    *why = "ldaps URLs cannot be mixed with ldap URLs or host names";
    return false;
  }
  *secure_list = secured > 0;
  *out = list;
  return true;
}

// The TLS settings of the options, on the handle. False (reported) when
// the library refuses one.
bool set_tls_options(const char* name, LDAP* ld, const ToolOptions& o, bool secure) {
  // The entries hold references into o, so the table must not outlive the options it was built
  // from.
  struct {
    int option;
    const std::string& value;
  } files[] = {{LDAP_OPT_X_TLS_CACERTFILE, o.ca_file},
               {LDAP_OPT_X_TLS_CACERTDIR, o.ca_dir},
               {LDAP_OPT_X_TLS_CERTFILE, o.cert_file},
               {LDAP_OPT_X_TLS_KEYFILE, o.key_file}};
  bool ok = true;
  for (const auto& f : files) {
    // Only file settings that were given are passed on. An empty one leaves the library's own
    // default in place.
    if (!f.value.empty() && ldap_set_option(ld, f.option, f.value.c_str()) != 0) ok = false;
  }
  // The certificate check is always set, not only when it was given, so the level in the options
  // is the one that applies.
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &o.require_cert) != 0) ok = false;
  // Marks the handle as ldaps when the host list came from ldaps URLs, so the connection starts
  // with TLS.
  if (secure && ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON) != 0) ok = false;
  // One report covers any number of refused settings, and all of them are still attempted.
  if (!ok) std::fprintf(stderr, "%s: the TLS settings were refused\n", name);
  return ok;
}

void print_help(const ToolSpec& spec) {
  std::string text = std::string("usage: ") + spec.name + " " + spec.synopsis;
  // k + 1 < size keeps the read of kCommonHelp[k + 1] in bounds, even if the table ever ended with
  // an odd entry.
  for (size_t k = 0; k + 1 < sizeof kCommonHelp / sizeof kCommonHelp[0]; k += 2) {
    // Only the first character of the letter entry is compared against the tool's common option
    // letters. 'd' is listed always, because -d is accepted by every tool.
    if (std::strchr(spec.common, kCommonHelp[k][0]) != nullptr || kCommonHelp[k][0] == 'd')
      text += kCommonHelp[k + 1];
  }
  if (spec.help_tail != nullptr) text += spec.help_tail;
  text += kConfigHelp;
  std::fputs(text.c_str(), stdout);
}

// Turns an option letter into a string for the messages that are built with +.
std::string letter_text(char letter) { return std::string(1, letter); }

}  // namespace

ToolOptions::~ToolOptions() {
  // Do not leave the password in memory longer than needed.
  std::fill(password.begin(), password.end(), '\0');
}

// Returns kUsageError, so a parser can report a problem and return its exit status in one
// statement.
int usage_error(const char* name, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s -h' for help.\n", name, message.c_str(), name);
  return kUsageError;
}

bool read_whole_file(const std::string& path, std::string* out, std::string* why) {
  // "-" means standard input. Standard input is read but never closed, because the process owns
  // it.
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  out->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool failed = std::ferror(f) != 0;
  // The file is closed before the error is reported, so the handle is released on both paths.
  if (f != stdin) std::fclose(f);
  if (failed) {
    *why = "read error";
    return false;
  }
  return true;
}

// Reads the whole file, then drops one trailing "\n" and one "\r" before it. For example, "pw\r\n"
// becomes "pw", and "pw\n\n" becomes "pw\n".
bool read_password_file(const std::string& path, std::string* out, std::string* why) {
  if (!read_whole_file(path, out, why)) return false;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

// Reads one line from the user's console or terminal with echo turned off. Both CR and LF end the
// answer, and neither is kept. An error, or the end of input before any character was typed,
// counts as a failure and leaves *out empty.
bool prompt_secret(const char* prompt, std::string* out, std::string* why) {
  out->clear();
#ifdef _WIN32
  // The console, never standard input: the secret must not come from a
  // pipe that also carries the tool's input.
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    *why = "no console to ask on";
    return false;
  }
  HANDLE con = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // Echo goes off before the prompt appears.
  DWORD saved = 0;
  // When the mode cannot be read, for example on a handle that is not a console, echo is left
  // alone and the old mode is not restored.
  bool restore = GetConsoleMode(in, &saved) != 0;
  if (restore) {
    (void)SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                 ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  }
  DWORD written = 0;
  if (con != INVALID_HANDLE_VALUE)
    (void)WriteFile(con, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr);
  char c;
  DWORD got = 0;
  bool ok;
  // The loop stops on a read error, on zero bytes read (the end of input), or at the end of the
  // line. ok records which of these happened.
  while ((ok = ReadFile(in, &c, 1, &got, nullptr) != 0) && got == 1 && c != '\n' && c != '\r')
    out->push_back(c);
  if (restore) (void)SetConsoleMode(in, saved);
  if (con != INVALID_HANDLE_VALUE) {
    (void)WriteFile(con, "\r\n", 2, &written, nullptr);
    CloseHandle(con);
  }
  CloseHandle(in);
  // An empty answer ended by Enter is accepted, because got is then 1. Only the end of input with
  // nothing typed fails.
  if (!ok || (got == 0 && out->empty())) {
    // Any characters already read are overwritten before the string is cleared, so a partial
    // secret does not stay in memory.
    std::fill(out->begin(), out->end(), '\0');
    out->clear();
    *why = ok ? "no answer on the console" : "cannot read the console";
    return false;
  }
  return true;
#else
  // The controlling terminal, never standard input: the secret must not
  // come from a pipe that also carries the tool's input.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::string("no terminal to ask on: ") + std::strerror(errno);
    return false;
  }
  // Echo goes off before the prompt appears, so nothing typed after the
  // prompt is ever shown (or flushed away by the switch).
  struct termios saved;
  // When the terminal settings cannot be read, the prompt goes ahead with echo unchanged, and
  // nothing is restored afterwards.
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    // Only ECHO is cleared. Canonical input stays on, so the terminal still delivers the answer
    // line by line and editing keys still work.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!write(fd, prompt, std::strlen(prompt));
  char c;
  ssize_t n;
  while ((n = read(fd, &c, 1)) == 1 && c != '\n' && c != '\r') out->push_back(c);
  // errno is saved at once, because tcsetattr, write and close below may change it before the
  // message is built.
  int read_error = n < 0 ? errno : 0;
  // TCSAFLUSH discards any input that is still unread when echo is turned back on, so extra typed
  // characters are not passed to the tool.
  if (restore) (void)tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
  // As on Windows, an empty line counts as an answer. Only the end of input with nothing typed
  // counts as no answer.
  if (n < 0 || (n == 0 && out->empty())) {
    // An error, or the end of input before any answer.
    std::fill(out->begin(), out->end(), '\0');
    out->clear();
    *why = n == 0 ? "no answer on the terminal"
                  : std::string("cannot read the terminal: ") + std::strerror(read_error);
    return false;
  }
  return true;
#endif
}

// Operands on the command line take precedence. Only when there are none is the input file (or
// standard input) read, and each non-empty line becomes an operand. For example, "a\r\n\nb" gives
// {"a", "b"}.
bool operands_or_lines(const char* name, const ToolOptions& o, std::vector<std::string>* out) {
  *out = o.operands;
  if (!out->empty()) return true;
  std::string text;
  std::string why;
  // With no -f, "-" makes read_whole_file use standard input.
  std::string path = o.file.empty() ? "-" : o.file;
  if (!read_whole_file(path, &text, &why)) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", name, path.c_str(), why.c_str());
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // A CR before the LF is dropped, so files with Windows line endings give the same operands.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out->push_back(line);
    // When the last line has no newline, end equals text.size(), and pos then steps past the end,
    // which ends the loop.
    pos = end + 1;
  }
  return true;
}

// Returns stdin for "" or "-", otherwise the opened file. On failure it prints the reason and
// returns nullptr, and the caller only has to check for nullptr.
std::FILE* open_input(const char* name, const std::string& path) {
  if (path.empty() || path == "-") return stdin;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    std::fprintf(stderr, "%s: cannot open %s: %s\n", name, path.c_str(), std::strerror(errno));
  return f;
}

// Parses an -e argument of the form [!]name[=value]. For example, "!1.2.3=abc" gives a critical
// control with OID 1.2.3 and the value "abc". *out is reset first, so no field is left over from
// an earlier use.
bool parse_extension(const std::string& text, LdifControl* out, std::string* why) {
  std::string t = text;
  *out = LdifControl();
  if (!t.empty() && t[0] == '!') {
    out->critical = true;
    t.erase(0, 1);
  }
  // Only the first '=' splits the argument, so the value may itself contain '='.
  size_t eq = t.find('=');
  std::string name = t.substr(0, eq);
  if (eq != std::string::npos) {
    out->has_value = true;
    out->value = t.substr(eq + 1);
  }
  struct Named {
    const char* name;
    const char* oid;
  };
  // The named controls are matched without regard to case, so "managedsait" works too. None of
  // them accepts a value.
  static const Named kNamed[] = {{"manageDSAit", kManageDsaItOid},
                                 {"relax", "1.3.6.1.4.1.4203.666.5.12"},
                                 {"noop", "1.3.6.1.4.1.4203.1.10.2"}};
  for (const Named& n : kNamed) {
    if (equals_nocase(name, n.name)) {
      if (out->has_value) {
        *why = "the " + name + " control takes no value";
        return false;
      }
      out->oid = n.oid;
      return true;
    }
  }
  // A name counts as an OID when it is made only of digits and dots and neither begins nor ends
  // with a dot. For example, "1.3.6" passes, while ".1" and "1.x" fail.
  bool dotted = !name.empty() && name.front() != '.' && name.back() != '.' &&
                name.find_first_not_of("0123456789.") == std::string::npos;
  if (!dotted) {
    *why = "unknown control \"" + name + "\" (give a dotted OID, manageDSAit, relax or noop)";
    return false;
  }
  out->oid = name;
  return true;
}

namespace {

// One -o name=value setting of the common kind, or of the tool's own
// (spec.settings). Returns an empty string or what is wrong with it. The
// configuration's TLS_REQCERT comes through here too, as
// "tls_reqcert=LEVEL", so that both read the levels alike.
std::string apply_setting(const ToolSpec& spec, const char* value, ToolOptions* o) {
  long n = 0;
  const char* eq = std::strchr(value, '=');
  // The tool's own settings are checked first, so a tool can take a name that is also a common
  // setting. An argument that begins with '=' has no name and falls through to the common checks,
  // which refuse it.
  if (eq != nullptr && eq != value) {
    std::string setting(value, static_cast<size_t>(eq - value));
    // The list is padded with spaces, so only whole names match. For example, with the settings
    // "foo bar", "bar=1" goes to spec.handle, while "ba=1" does not.
    std::string own = std::string(" ") + spec.settings + " ";
    if (std::strlen(spec.settings) > 0 && own.find(" " + setting + " ") != std::string::npos)
      return spec.handle('o', value);
  }
  // The value is in seconds, up to one day, and is stored in milliseconds. For example,
  // "nettimeout=5" gives 5000. An unreadable number falls through to the final else and is
  // reported there.
  if (std::strncmp(value, "nettimeout=", 11) == 0 && parse_count(value + 11, 86400, &n)) {
    o->connect_timeout_ms = static_cast<int>(n * 1000);
  } else if (std::strncmp(value, "tls_reqcert=", 12) == 0) {
    const struct {
      const char* word;
      int level;
    } levels[] = {{"never", LDAP_OPT_X_TLS_NEVER}, {"allow", LDAP_OPT_X_TLS_ALLOW},
                  {"try", LDAP_OPT_X_TLS_TRY},     {"demand", LDAP_OPT_X_TLS_DEMAND}};
    int level = -1;
    for (const auto& l : levels) {
      // The levels are compared with strcmp, so they must be written in lower case.
      if (std::strcmp(value + 12, l.word) == 0) level = l.level;
    }
    if (level < 0) {
      return std::string("the certificate check must be never, allow, try or demand: ") +
             (value + 12);
    }
    o->require_cert = level;
  } else if (std::strcmp(value, "recover=yes") == 0 || std::strcmp(value, "recover=no") == 0) {
    // Index 8 is the first character after "recover=", which is 'y' for "yes" and 'n' for "no".
    o->recover = value[8] == 'y';
  } else if (eq != nullptr && equals_nocase(std::string(value, static_cast<size_t>(eq - value)),
                                            "sasl_cbinding")) {
    const struct {
      const char* word;
      int type;
    } types[] = {{"none", LDAP_OPT_X_SASL_CBINDING_NONE},
                 {"tls-unique", LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE},
                 {"tls-endpoint", LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT}};
    int type = -1;
    for (const auto& t : types) {
      // The binding type is also compared without regard to case, so "TLS-Unique" is accepted.
      if (equals_nocase(eq + 1, t.word)) type = t.type;
    }
    if (type < 0) {
      return std::string("the channel binding must be none, tls-unique or tls-endpoint: ") +
             (eq + 1);
    }
    o->sasl_cbinding = type;
  } else if (std::strcmp(value, "ldif-wrap=no") == 0) {
    o->ldif_wrap = 0;
  } else if (std::strncmp(value, "ldif-wrap=", 10) == 0 && parse_count(value + 10, 1000000, &n) &&
             n > 1) {
    o->ldif_wrap = static_cast<size_t>(n);
  } else {
    // The error message lists the tool's own setting names after the common ones, and only when
    // the tool has any.
    std::string own = std::strlen(spec.settings) > 0 ? std::string(", ") + spec.settings + "=..." : "";
    return "-o takes nettimeout=SECONDS, ldif-wrap=N|no, recover=yes|no, tls_reqcert=LEVEL or "
           "SASL_CBINDING=TYPE" +
           own + ", not " +
           value;
  }
  return "";
}

// Accepts the words in any case and stores 1 or 0. The return leaves *out untouched when the word
// is not recognised.
bool parse_on_off(const std::string& text, int* out) {
  for (const char* on : {"on", "true", "yes", "1"}) {
    if (equals_nocase(text, on)) return *out = 1, true;
  }
  for (const char* off : {"off", "false", "no", "0"}) {
    if (equals_nocase(text, off)) return *out = 0, true;
  }
  return false;
}

// Takes one configuration value as a default. Returns an empty string or
// what is wrong with it.
std::string apply_config_value(const ToolSpec& spec, int key, const std::string& v,
                               ToolOptions* o) {
  long n = 0;
  switch (key) {
    // The URI is checked by turning it into a host list, but the raw text is what gets stored.
    // open_connection builds the list again, so a URI that fails the check never replaces the
    // default.
    case kConfigUri: {
      std::string list;
      std::string why;
      bool secure = false;
      if (!make_host_list(v, &list, &secure, &why)) return why;
      o->hosts = v;
      return "";
    }
    case kConfigBase:
      o->base = v;
      o->have_base = true;
      return "";
    case kConfigBindDn:
      o->bind_dn = v;
      return "";
    case kConfigDeref: {
      const char* const names[] = {"never", "searching", "finding", "always"};
      // The value is stored as its position in this list, 0 to 3.
      for (int k = 0; k < 4; ++k) {
        if (equals_nocase(v, names[k])) return o->deref = k, "";
      }
      return "must be never, searching, finding or always";
    }
    case kConfigSizeLimit:
    case kConfigTimeLimit:
    case kConfigTimeout:
    case kConfigNetworkTimeout: {
      // Only the size limit is a count, and it may go up to INT_MAX. The three time values are in
      // seconds, up to one year.
      bool seconds = key != kConfigSizeLimit;
      if (!parse_count(v.c_str(), seconds ? 86400L * 365 : 2147483647L, &n))
        return seconds ? "must be a number of seconds" : "must be a number";
      if (key == kConfigSizeLimit) o->size_limit = static_cast<int>(n);
      if (key == kConfigTimeLimit) o->time_limit = static_cast<int>(n);
      // A time-out of 0 is none at all.
      int ms = n > 2147483L ? 2147483647 : static_cast<int>(n * 1000);
      if (key == kConfigTimeout) o->op_timeout_ms = n == 0 ? -1 : ms;
      if (key == kConfigNetworkTimeout) o->connect_timeout_ms = n == 0 ? -1 : ms;
      return "";
    }
    case kConfigReferrals:
      // The referrals setting is stored as 1 or 0, and left unchanged when the word is not
      // recognised.
      return parse_on_off(v, &o->referrals) ? "" : "must be on or off";
    case kConfigTlsCaCert:
      o->ca_file = v;
      return "";
    case kConfigTlsCaCertDir:
      o->ca_dir = v;
      return "";
    case kConfigTlsCert:
      o->cert_file = v;
      return "";
    case kConfigTlsKey:
      o->key_file = v;
      return "";
    case kConfigTlsReqCert:
      // Goes through the same parser as "-o tls_reqcert=", so the configuration and the command
      // line accept exactly the same words.
      return apply_setting(spec, ("tls_reqcert=" + v).c_str(), o);
    case kConfigSaslMech:
      o->sasl_mech = v;
      return "";
    case kConfigSaslRealm:
      o->sasl_realm = v;
      return "";
    case kConfigSaslAuthcid:
      o->sasl_authcid = v;
      return "";
    case kConfigSaslAuthzid:
      o->sasl_authzid = v;
      return "";
    case kConfigSaslSecprops:
      o->sasl_secprops = v;
      return "";
    // Any key without a case here is accepted silently and has no effect.
    default:
      return "";
  }
}

// Reads the client configuration into o's defaults. What is to be said
// about it (problems always, the files read with -v) goes into *problems
// and *notes, said once the command line is read.
void apply_client_config(const ToolSpec& spec, ToolOptions* o, std::vector<std::string>* problems,
                         std::vector<std::string>* notes) {
  ClientConfig config;
  load_client_config(process_config_sources(), &config);
  // With LDAPNOINIT set, nothing is read at all, and the only note left explains why.
  if (config.disabled) {
    notes->push_back("LDAPNOINIT is set: no configuration read");
    return;
  }
  for (const std::string& f : config.files_read) notes->push_back("read configuration " + f);
  for (const std::string& v : config.variables)
    notes->push_back("configuration from the environment: " + v);
  *problems = config.problems;
  notes->insert(notes->end(), config.notes.begin(), config.notes.end());
  // Values are applied in key order, as defaults that the command line can then overwrite, because
  // parse_tool_options calls this before it reads argv.
  for (int k = 0; k < kConfigKeyCount; ++k) {
    const ConfigValue& v = config.values[k];
    if (!v.set) continue;
    std::string why = apply_config_value(spec, k, v.value, o);
    if (!why.empty()) {
      problems->push_back(v.origin + ": " + config_key_name(k) + " " + why + "; left out");
    } else if (k == kConfigUri) {
      // The origin is recorded only for a URI that was accepted. open_connection uses it to name
      // where an unreachable URI came from.
      o->hosts_origin = v.origin;
    }
  }
}

}  // namespace

void print_version(const char* name) {
  std::printf("%s %s\n", name, ALMANAC_VERSION);
  LDAPAPIInfo info{};
  // The caller sets this field to the API version it expects. The library fills in the rest of
  // info.
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) == LDAP_SUCCESS) {
    std::printf("library: %s, vendor version %d, LDAP C API %d, protocol up to %d\n",
                info.ldapai_vendor_name != nullptr ? info.ldapai_vendor_name : "?",
                info.ldapai_vendor_version, info.ldapai_api_version,
                info.ldapai_protocol_version);
    // The library allocated the extension list and the vendor name when it filled info. They are
    // released here, once they have been printed.
    ldap_value_free(info.ldapai_extensions);
    ldap_memfree(info.ldapai_vendor_name);
  } else {
    std::printf("library: no API information\n");
  }
#ifdef ALMANAC_HAVE_TLS
  std::printf("TLS: %s\n", OpenSSL_version(OPENSSL_VERSION));
#elif defined(ALMANAC_HAVE_SCHANNEL)
  std::printf("TLS: SChannel\n");
#else
  std::printf("TLS: none (secure connections are refused)\n");
#endif
#ifdef ALMANAC_HAVE_SASL
  const char* implementation = nullptr;
  const char* version = nullptr;
  sasl_version_info(&implementation, &version, nullptr, nullptr, nullptr, nullptr);
  std::printf("SASL: %s %s\n", implementation != nullptr ? implementation : "Cyrus SASL",
              version != nullptr ? version : "");
#elif defined(ALMANAC_HAVE_NATIVE_SASL)
  std::printf("SASL: built in (EXTERNAL, SCRAM-SHA-256, SCRAM-SHA-1, PLAIN on CNG)\n");
#else
  std::printf("SASL: none (SASL binds are refused)\n");
#endif
}

namespace {

// What the command line said beyond the options themselves, for the
// choices made once it has been read.
struct CommandLineFacts {
  // Set by -W. The prompt itself waits until the whole command line has been read, so that -w or
  // -y can make it unnecessary.
  bool prompt = false;  // -W
  // On the command line: -x, -D, and a SASL option (-U, -X, -R, -O, -Q).
  bool x_given = false;
  bool dn_given = false;
  bool sasl_option_given = false;
  // Set by -H. It makes hosts_origin "-H", so a connection failure is then not blamed on the
  // configuration.
  bool hosts_given = false;
};

// A common option without a value. Returns -1 to go on, or the tool's exit
// status (0 after --help's text).
int apply_common_flag(const ToolSpec& spec, char letter, ToolOptions* o, CommandLineFacts* facts) {
  switch (letter) {
    case 'W':
      facts->prompt = true;
      o->simple_asked = true;
      break;
    case 'Z':
      // Each -Z raises the level by one, up to 2. 1 tries StartTLS, and 2 (as with -ZZ or -ZZZ)
      // requires it.
      o->start_tls = o->start_tls < 2 ? o->start_tls + 1 : 2;
      break;
    case 'x':
      o->simple_asked = true;
      facts->x_given = true;
      break;
    case 'Q':
      o->sasl_quiet = true;
      facts->sasl_option_given = true;
      break;
    case 'N':
      o->sasl_nocanon = true;
      break;
    case 'v':
      o->verbose = true;
      break;
    case 'n':
      o->dry_run = true;
      break;
    case 'c':
      o->continue_on_error = true;
      break;
    // -M appends a control each time it is given, so -M given twice adds the control twice.
    case 'M': {
      LdifControl c;
      c.oid = kManageDsaItOid;
      o->controls.push_back(c);
      break;
    }
    // Returns 0 at once, so -h stops the option parsing and the tool does nothing else.
    case 'h':
      print_help(spec);
      return 0;
    default:
      break;
  }
  return -1;
}

// A common option with its value. Returns -1 to go on, or the tool's exit
// status.
int apply_common_value(const ToolSpec& spec, char letter, const char* value, ToolOptions* o,
                       CommandLineFacts* facts) {
  const char* name = spec.name;
  switch (letter) {
    case 'd': {
      // Set on the defaults, so that every handle the tool makes
      // (referral connections included) traces.
      char* end = nullptr;
      long level = std::strtol(value, &end, 10);
      if (end == value || *end != '\0')
        return usage_error(name, std::string("the trace level must be a number: ") + value);
      // A negative level means everything. Levels above LDAP_TRACE_MESSAGES are capped at it,
      // which also keeps a large long value from being narrowed to int.
      int trace = level < 0                     ? LDAP_TRACE_MESSAGES
                  : level > LDAP_TRACE_MESSAGES ? LDAP_TRACE_MESSAGES
                                                : static_cast<int>(level);
      ldap_set_option(nullptr, LDAP_OPT_X_TRACE_LEVEL, &trace);
      break;
    }
    // -Y is the only SASL option that forces SASL by itself. The others only set
    // sasl_option_given, and finish_tool_options then decides.
    case 'Y':
      o->sasl = true;
      o->sasl_mech = value;
      break;
    case 'U':
      o->sasl_authcid = value;
      facts->sasl_option_given = true;
      break;
    case 'X':
      o->sasl_authzid = value;
      facts->sasl_option_given = true;
      break;
    case 'O':
      o->sasl_secprops = value;
      facts->sasl_option_given = true;
      break;
    case 'H':
      // -H replaces the configured URI as it stands. Like a configured URI, it is checked only in
      // open_connection.
      o->hosts = value;
      facts->hosts_given = true;
      break;
    case 'D':
      o->bind_dn = value;
      o->simple_asked = true;
      facts->dn_given = true;
      break;
    case 'w':
      o->password = value;
      o->have_password = true;
      o->simple_asked = true;
      break;
    case 'y': {
      std::string why;
      // A password read with -y ends the run with kUsageError when the file cannot be read. Any
      // partial content stays in o->password, which the destructor clears.
      if (!read_password_file(value, &o->password, &why)) {
        std::fprintf(stderr, "%s: cannot read password file %s: %s\n", name, value, why.c_str());
        return kUsageError;
      }
      o->have_password = true;
      o->simple_asked = true;
      break;
    }
    case 'f':
      o->file = value;
      break;
    case 'C':
      o->ca_file = value;
      break;
    case 'T':
      o->cert_file = value;
      break;
    case 'K':
      o->key_file = value;
      break;
    case 'R':
      o->sasl_realm = value;
      facts->sasl_option_given = true;
      break;
    case 'e': {
      LdifControl c;
      std::string why;
      if (!parse_extension(value, &c, &why)) return usage_error(name, why);
      o->controls.push_back(c);
      break;
    }
    case 'o': {
      std::string why = apply_setting(spec, value, o);
      if (!why.empty()) return usage_error(name, why);
      break;
    }
    default:
      break;
  }
  return -1;
}

// One argument of grouped option letters (-xv, -b base, -bbase), whose
// value may be the next argument (then *i moves past it). Returns -1 to go
// on, or the tool's exit status.
int apply_option_letters(const ToolSpec& spec, int argc, char** argv, int* i, ToolOptions* o,
                         CommandLineFacts* facts) {
  // The common options that take a value. Any common letter not listed here is a flag and goes to
  // apply_common_flag.
  static const char kCommonValued[] = "HDwyfeoCTKRYUXOd";
  const char* name = spec.name;
  const char* a = argv[*i];
  for (const char* p = a + 1; *p != '\0'; ++p) {
    char letter = *p;
    // -d (the protocol trace) is common to every tool.
    bool common = std::strchr(spec.common, letter) != nullptr || letter == 'd';
    bool own_flag = std::strchr(spec.flags, letter) != nullptr;
    bool own_valued = std::strchr(spec.valued, letter) != nullptr;
    if (!common && !own_flag && !own_valued)
      return usage_error(name, "unknown option: " + letter_text(letter));
    // An option the tool defines itself and a common option with a value both take the rest of the
    // argument or the next argument.
    bool valued = own_valued || (common && std::strchr(kCommonValued, letter) != nullptr);
    if (!valued) {
      if (own_flag) {
        // The tool's own flags go to its handler with a null value. A non-empty answer is reported
        // as a usage error.
        std::string why = spec.handle(letter, nullptr);
        if (!why.empty()) return usage_error(name, why);
        continue;
      }
      int status = apply_common_flag(spec, letter, o, facts);
      if (status >= 0) return status;
      continue;
    }
    // The rest of the argument is the value when anything follows the letter. Otherwise the next
    // argument is the value, and *i is advanced past it. For example, "-bbase" and "-b base" give
    // the same value, and "-xb base" first applies -x.
    const char* value = p[1] != '\0' ? p + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    if (value == nullptr) return usage_error(name, "option needs a value: " + letter_text(letter));
    if (own_valued) {
      std::string why = spec.handle(letter, value);
      if (!why.empty()) return usage_error(name, why);
      // A valued letter always ends the argument, so the tool's own handler returns here instead
      // of going on to the next letter.
      return -1;
    }
    // The value used the rest of this argument.
    return apply_common_value(spec, letter, value, o, facts);
  }
  return -1;
}

// What follows from the whole command line: configuration reports, the
// kind of bind, and the password prompt. Returns -1, or the tool's exit
// status.
int finish_tool_options(const ToolSpec& spec, const CommandLineFacts& facts,
                        const std::vector<std::string>& config_problems,
                        const std::vector<std::string>& config_notes, ToolOptions* o) {
  const char* name = spec.name;
  for (const std::string& p : config_problems) std::fprintf(stderr, "%s: %s\n", name, p.c_str());
  if (o->verbose) {
    for (const std::string& n : config_notes) std::fprintf(stderr, "%s: %s\n", name, n.c_str());
  }
  // The command line overrides any origin set from the configuration.
  if (facts.hosts_given) o->hosts_origin = "-H";
  // A configured SASL mechanism makes the bind a SASL one unless the
  // command line asks for a simple bind.
  if (!o->sasl && !o->simple_asked && !o->sasl_mech.empty()) o->sasl = true;
  // SASL options on the command line without -Y ask for a SASL bind too,
  // with the configured mechanism or else one chosen from the server's
  // list, unless -x or -D asks for a simple bind. (A password, -w, -W or
  // -y, is then the mechanism's.)
  if (!o->sasl && facts.sasl_option_given && !facts.x_given && !facts.dn_given) o->sasl = true;
  // -W prompts only when no password has come from -w or -y, whatever the order of the options.
  if (facts.prompt && !o->have_password) {
    std::string why;
    if (!prompt_secret("Enter LDAP Password: ", &o->password, &why)) {
      std::fprintf(stderr, "%s: cannot ask for the password: %s\n", name, why.c_str());
      return kUsageError;
    }
    o->have_password = true;
  }
  return -1;
}

}  // namespace

// Reads the configuration defaults first and the command line second, so options override
// configuration. It returns -1 when the tool should run, 0 after --help or --version, or an error
// status.
int parse_tool_options(int argc, char** argv, const ToolSpec& spec, ToolOptions* o) {
  const char* name = spec.name;
  CommandLineFacts facts;
  std::vector<std::string> config_problems;
  std::vector<std::string> config_notes;
  apply_client_config(spec, o, &config_problems, &config_notes);
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    // A word that does not start with '-', or a lone "-" (which often names standard input), ends
    // the options and starts the operands.
    if (a[0] != '-' || a[1] == '\0') break;
    // "--" is consumed, so an operand after it may itself begin with '-'.
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[1] == '-') {
      if (std::strcmp(a, "--help") == 0) {
        print_help(spec);
        return 0;
      }
      if (std::strcmp(a, "--version") == 0) {
        print_version(name);
        return 0;
      }
      return usage_error(name, std::string("unknown option: ") + a);
    }
    int status = apply_option_letters(spec, argc, argv, &i, o, &facts);
    if (status >= 0) return status;
  }
  // Everything after the options is kept as an operand, in order.
  for (; i < argc; ++i) o->operands.push_back(argv[i]);
  return finish_tool_options(spec, facts, config_problems, config_notes, o);
}

// Prints one line with the code and the library's text for it, followed by the matched DN and the
// server's message when they are present and not empty.
void report_error(const char* name, const std::string& what, int code, const char* matched,
                  const char* text) {
  std::fprintf(stderr, "%s: %s: %s (%d)\n", name, what.c_str(), ldap_err2string(code), code);
  if (matched != nullptr && matched[0] != '\0') std::fprintf(stderr, "  matched DN: %s\n", matched);
  if (text != nullptr && text[0] != '\0') std::fprintf(stderr, "  additional info: %s\n", text);
}

int report_handle_error(const char* name, LDAP* ld, const std::string& what, int code) {
  char* matched = nullptr;
  char* text = nullptr;
  // The handle's recorded error supplies a code when the caller passed LDAP_SUCCESS. When neither
  // has a code, LDAP_OTHER is used, so a failure is never reported as success.
  int recorded = ldap_get_lderrno(ld, &matched, &text);
  if (code == LDAP_SUCCESS) code = recorded;
  if (code == LDAP_SUCCESS) code = LDAP_OTHER;
  // The matched DN and the text are shown only when they belong to the error being reported, not
  // to an earlier error with a different code.
  report_error(name, what, code, recorded == code ? matched : nullptr,
               recorded == code ? text : nullptr);
  return code;
}

// *seen holds the last recovery count that was reported. A line is printed only when the count has
// grown, so each reconnection is reported once. A handle that cannot give the count prints
// nothing.
void report_failover(const char* name, LDAP* ld, int* seen) {
  int count = 0;
  if (ldap_get_option(ld, LDAP_OPT_X_RECOVERY_COUNT, &count) != 0 || count <= *seen) return;
  *seen = count;
  std::fprintf(stderr, "%s: the connection was lost; going on with a new connection\n", name);
}

#if defined(ALMANAC_HAVE_SASL) || defined(ALMANAC_HAVE_NATIVE_SASL)
// Answers the SASL mechanism's prompts from the command line. A prompt
// without an answer is left empty, and the library then ends the bind with
// a clear error instead of asking anyone.
int LDAP_CALLBACK answer_sasl_prompts(LDAP*, unsigned, void* defaults, void* interact) {
  // defaults is the ToolOptions that sasl_bind passes. The callback only reads from it, so the
  // const_cast there never leads to a write.
  const ToolOptions& o = *static_cast<const ToolOptions*>(defaults);
  for (auto* p = static_cast<sasl_interact_t*>(interact); p->id != SASL_CB_LIST_END; ++p) {
    const std::string* answer = nullptr;
    switch (p->id) {
      case SASL_CB_AUTHNAME:
        answer = &o.sasl_authcid;
        break;
      case SASL_CB_USER:
        answer = &o.sasl_authzid;
        break;
      case SASL_CB_GETREALM:
        answer = &o.sasl_realm;
        break;
      case SASL_CB_PASS:
        if (o.have_password) answer = &o.password;
        break;
      default:
        break;
    }
    // The password is answered even when it is empty, as long as one was given, so an explicitly
    // empty password is sent as it is. Other empty answers fall back to the mechanism's default,
    // when it has one.
    if (answer != nullptr && (!answer->empty() || p->id == SASL_CB_PASS)) {
      p->result = answer->c_str();
      p->len = static_cast<unsigned>(answer->size());
    } else if (p->defresult != nullptr) {
      p->result = p->defresult;
      p->len = static_cast<unsigned>(std::strlen(p->defresult));
    }
  }
  return LDAP_SUCCESS;
}

// Settings that are refused stop the bind before any request is sent, and they are reported as
// LDAP_PARAM_ERROR.
int sasl_bind(const char* name, LDAP* ld, const ToolOptions& o) {
  if (!o.sasl_secprops.empty() &&
      ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, o.sasl_secprops.c_str()) != LDAP_SUCCESS) {
    return report_handle_error(name, ld, "bad SASL security properties", LDAP_PARAM_ERROR);
  }
  // -N asks for what the library does by default; it is set anyway, so
  // that the tool means the same whatever the default.
  if (o.sasl_nocanon) ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
  // -1 is the default of sasl_cbinding and means unset, so the library's own default then stays in
  // effect.
  if (o.sasl_cbinding >= 0 &&
      ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &o.sasl_cbinding) != LDAP_SUCCESS) {
    return report_handle_error(name, ld, "bad SASL channel binding", LDAP_PARAM_ERROR);
  }
  // The bind DN is passed as null when it is empty. The mode chooses whether the library may
  // report progress or must stay quiet.
  int rc = ldap_sasl_interactive_bind_s(ld, o.bind_dn.empty() ? nullptr : o.bind_dn.c_str(),
                                        o.sasl_mech.c_str(), nullptr, nullptr,
                                        o.sasl_quiet ? LDAP_SASL_QUIET : LDAP_SASL_AUTOMATIC,
                                        answer_sasl_prompts, const_cast<ToolOptions*>(&o));
  if (rc != LDAP_SUCCESS) return rc;
  // The mechanism and strength are read only after a successful bind. They are reported on
  // standard error, so they stay out of the tool's output.
  if (!o.sasl_quiet) {
    char* mech = nullptr;
    unsigned ssf = 0;
    ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &mech);
    ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf);
    std::fprintf(stderr, "SASL/%s bound, security strength %u\n", mech != nullptr ? mech : "?", ssf);
    ldap_memfree(mech);
  }
  return LDAP_SUCCESS;
}
#else
// Builds without SASL refuse every SASL bind. The code is returned for the caller to report, and
// open_connection does so.
int sasl_bind(const char* name, LDAP*, const ToolOptions&) {
  std::fprintf(stderr, "%s: built without SASL support\n", name);
  return LDAP_NOT_SUPPORTED;
}
#endif

// A negative time-out means wait for ever, which the null pointer tells ldap_result. Otherwise the
// milliseconds are split, so 2500 gives 2 s and 500000 µs.
struct timeval* answer_wait(const ToolOptions& o, struct timeval* tv) {
  if (o.op_timeout_ms < 0) return nullptr;
  tv->tv_sec = o.op_timeout_ms / 1000;
  tv->tv_usec = (o.op_timeout_ms % 1000) * 1000;
  return tv;
}

namespace {

// A simple bind; with a configured TIMEOUT, the answer is awaited that
// long at most (LDAP_TIMEOUT after it, the request abandoned).
int simple_bind(LDAP* ld, const ToolOptions& o) {
  // An empty DN, or a missing password, becomes null, so that without them the bind is anonymous.
  const char* dn = o.bind_dn.empty() ? nullptr : o.bind_dn.c_str();
  const char* password = o.have_password ? o.password.c_str() : nullptr;
  // Without a time-out the synchronous call is used. Otherwise the bind is sent asynchronously, so
  // the wait for its answer can be limited.
  if (o.op_timeout_ms < 0) return ldap_simple_bind_s(ld, dn, password);
  int msgid = ldap_simple_bind(ld, dn, password);
  if (msgid < 0) return ldap_get_lderrno(ld, nullptr, nullptr);
  struct timeval limit;
  LDAPMessage* res = nullptr;
  // A result of 0 means the time ran out. A negative result is an error that the handle has
  // recorded.
  int type = ldap_result(ld, msgid, 1, answer_wait(o, &limit), &res);
  if (type == 0) {
    ldap_abandon(ld, msgid);
    // The time-out is recorded on the handle, so report_handle_error finds the same code there.
    ldap_set_lderrno(ld, LDAP_TIMEOUT, nullptr, nullptr);
    return LDAP_TIMEOUT;
  }
  if (type < 0) return ldap_get_lderrno(ld, nullptr, nullptr);
  // The last argument frees res, so no message is left behind on this path.
  return ldap_result2error(ld, res, 1);
}

}  // namespace

// Builds the host list, creates the handle, applies every option, runs StartTLS when asked and
// binds. On any failure the handle is released and *out stays null. Only a bound handle is passed
// back.
int open_connection(const char* name, const ToolOptions& o, LDAP** out) {
  *out = nullptr;
  std::string hosts;
  std::string why;
  bool secure = false;
  if (!make_host_list(o.hosts, &hosts, &secure, &why)) return usage_error(name, why);
  // ldaps connections are already encrypted, so -Z is a usage error with them.
  if (secure && o.start_tls > 0)
    return usage_error(name, "StartTLS (-Z) cannot be used on ldaps connections");
  // The port is only the default for entries without one. make_host_list has already given a port
  // to every URL.
  LDAP* ld = ldap_init(hosts.c_str(), LDAP_PORT);
  if (ld == nullptr) {
    std::fprintf(stderr, "%s: cannot create a handle: out of memory\n", name);
    return LDAP_NO_MEMORY;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // A negative value leaves the library's own connection time-out in place.
  if (o.connect_timeout_ms >= 0)
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &o.connect_timeout_ms);
  if (o.recover) {
    // The tool holds the password anyway; the library keeps a copy in
    // memory only, to bind the next connection.
    ldap_set_option(ld, LDAP_OPT_X_RECOVERY, LDAP_OPT_ON);
    ldap_set_option(ld, LDAP_OPT_X_RECOVERY_KEEP_PASSWORD, LDAP_OPT_ON);
  }
  if (o.deref >= 0) ldap_set_option(ld, LDAP_OPT_DEREF, &o.deref);
  if (o.size_limit >= 0) ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &o.size_limit);
  if (o.time_limit >= 0) ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &o.time_limit);
  if (o.referrals >= 0)
    ldap_set_option(ld, LDAP_OPT_REFERRALS, o.referrals != 0 ? LDAP_OPT_ON : LDAP_OPT_OFF);
  // The TLS settings are applied even when no TLS is used. A refused setting still stops the
  // connection, and set_tls_options has already reported it.
  if (!set_tls_options(name, ld, o, secure)) {
    ldap_unbind(ld);
    return LDAP_PARAM_ERROR;
  }
  if (o.start_tls > 0) {
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    // -Z goes on in the clear when the server declines, never after a
    // failed handshake (the connection is gone then).
    if (rc != LDAP_SUCCESS &&
        (o.start_tls > 1 || rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN)) {
      rc = report_handle_error(name, ld, "StartTLS failed", rc);
      ldap_unbind(ld);
      return rc;
    }
    // A plain -Z, declined by the server, is reported but does not stop the run. The bind below
    // then goes ahead without encryption.
    if (rc != LDAP_SUCCESS)
      report_handle_error(name, ld, "StartTLS declined, going on in the clear", rc);
  }
  // Always bind, anonymously when no name or password is given: a server
  // that cannot be reached is then reported before any work starts.
  int rc = o.sasl ? sasl_bind(name, ld, o) : simple_bind(ld, o);
  if (rc != LDAP_SUCCESS) {
    bool unreachable = rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR;
    std::string what = unreachable ? "cannot connect" : "bind failed";
    // A URI given with -H is named only by the error. A configured one also gets its value and
    // where it came from, so a wrong default can be traced.
    if (unreachable && !o.hosts_origin.empty() && o.hosts_origin != "-H")
      what += " to " + o.hosts + " (URI from " + o.hosts_origin + ")";
    rc = report_handle_error(name, ld, what, rc);
    ldap_unbind(ld);
    return rc;
  }
  *out = ld;
  return LDAP_SUCCESS;
}

// The LDAPControl entries point into the strings of the given LdifControl objects. Those objects
// must therefore stay alive and unchanged for as long as the array is used.
void ControlArray::add(const std::vector<LdifControl>& controls) {
  for (const LdifControl& c : controls) {
    LDAPControl control{};
    control.ldctl_oid = const_cast<char*>(c.oid.c_str());
    control.ldctl_iscritical = c.critical ? 1 : 0;
    if (c.has_value) {
      control.ldctl_value.bv_len = static_cast<ber_len_t>(c.value.size());
      control.ldctl_value.bv_val = const_cast<char*>(c.value.data());
    }
    controls_.push_back(control);
  }
}

// Returns null when there are no controls, which the library takes as no controls. Otherwise it
// returns a null-terminated array of pointers that stays valid until the next add or get.
LDAPControl** ControlArray::get() {
  if (controls_.empty()) return nullptr;
  // The pointers are rebuilt on every call, because an add may have moved the elements of
  // controls_.
  pointers_.clear();
  for (LDAPControl& c : controls_) pointers_.push_back(&c);
  pointers_.push_back(nullptr);
  return pointers_.data();
}

}  // namespace almanac_tools
