// The shared option parser, connection set-up and error reports of the
// command-line tools.
#include "common/tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef ALMANAC_HAVE_SASL
#include <sasl/sasl.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace almanac_tools {
namespace {

constexpr const char* kManageDsaItOid = "2.16.840.1.113730.3.4.2";

const char* const kCommonHelp[] = {
    "H",
    "  -H hosts   LDAP URLs (ldap://host:port, ldaps://host:port) or host[:port]\n"
    "             names, separated by spaces or commas; tried in order (default\n"
    "             localhost:389); ldaps and ldap URLs cannot be mixed\n",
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
    "  -o tls_reqcert=never|allow|try|demand  server certificate check for TLS\n"
    "             (default demand)\n",
    "Y",
    "  -Y mech    SASL bind with this mechanism (e.g. EXTERNAL, SCRAM-SHA-256);\n"
    "             without it, -U, -X, -R, -O or -Q ask for a SASL bind with\n"
    "             the server's best mechanism that can start here\n",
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
    "h",
    "  -h         this help\n",
};

bool parse_count(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// Turns the -H argument (URLs or host[:port] names) into a host list for
// ldap_init: "host:port host:port ...", IPv6 addresses in brackets.
bool make_host_list(const std::string& arg, std::string* out, bool* secure_list, std::string* why) {
  std::string list;
  int plain = 0;
  int secured = 0;
  size_t i = 0;
  while (i < arg.size()) {
    while (i < arg.size() && (arg[i] == ' ' || arg[i] == ',' || arg[i] == '\t')) ++i;
    size_t start = i;
    while (i < arg.size() && arg[i] != ' ' && arg[i] != ',' && arg[i] != '\t') ++i;
    if (start == i) continue;
    std::string item = arg.substr(start, i - start);
    std::string host;
    if (item.find("://") != std::string::npos) {
      LDAPURLDesc* url = nullptr;
      if (ldap_url_parse_no_defaults(item.c_str(), &url, 0) != 0 || url == nullptr) {
        *why = "not a valid LDAP URL: " + item;
        return false;
      }
      bool secure = (url->lud_options & LDAP_URL_OPT_SECURE) != 0;
      std::string name = url->lud_host != nullptr ? url->lud_host : "";
      int port = url->lud_port != 0 ? url->lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
      ldap_free_urldesc(url);
      ++(secure ? secured : plain);
      if (name.empty()) name = "localhost";
      if (name.find(':') != std::string::npos && name[0] != '[') name = "[" + name + "]";
      host = name + ":" + std::to_string(port);
    } else {
      host = item;
      ++plain;
    }
    if (!list.empty()) list += ' ';
    list += host;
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
  struct {
    int option;
    const std::string& value;
  } files[] = {{LDAP_OPT_X_TLS_CACERTFILE, o.ca_file},
               {LDAP_OPT_X_TLS_CERTFILE, o.cert_file},
               {LDAP_OPT_X_TLS_KEYFILE, o.key_file}};
  bool ok = true;
  for (const auto& f : files) {
    if (!f.value.empty() && ldap_set_option(ld, f.option, f.value.c_str()) != 0) ok = false;
  }
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &o.require_cert) != 0) ok = false;
  if (secure && ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "%s: the TLS settings were refused\n", name);
  return ok;
}

void print_help(const ToolSpec& spec) {
  std::string text = std::string("usage: ") + spec.name + " " + spec.synopsis;
  for (size_t k = 0; k + 1 < sizeof kCommonHelp / sizeof kCommonHelp[0]; k += 2) {
    if (std::strchr(spec.common, kCommonHelp[k][0]) != nullptr) text += kCommonHelp[k + 1];
  }
  std::fputs(text.c_str(), stdout);
}

std::string letter_text(char letter) { return std::string(1, letter); }

}  // namespace

ToolOptions::~ToolOptions() {
  // Do not leave the password in memory longer than needed.
  std::fill(password.begin(), password.end(), '\0');
}

int usage_error(const char* name, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s -h' for help.\n", name, message.c_str(), name);
  return kUsageError;
}

bool read_whole_file(const std::string& path, std::string* out, std::string* why) {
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
  if (f != stdin) std::fclose(f);
  if (failed) {
    *why = "read error";
    return false;
  }
  return true;
}

bool read_password_file(const std::string& path, std::string* out, std::string* why) {
  if (!read_whole_file(path, out, why)) return false;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

bool prompt_secret(const char* prompt, std::string* out, std::string* why) {
  out->clear();
#ifdef _WIN32
  (void)prompt;
  *why = "prompting is not supported here; use a password file";
  return false;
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
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!write(fd, prompt, std::strlen(prompt));
  char c;
  ssize_t n;
  while ((n = read(fd, &c, 1)) == 1 && c != '\n' && c != '\r') out->push_back(c);
  int read_error = n < 0 ? errno : 0;
  if (restore) (void)tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!write(fd, "\n", 1);
  close(fd);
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

bool operands_or_lines(const char* name, const ToolOptions& o, std::vector<std::string>* out) {
  *out = o.operands;
  if (!out->empty()) return true;
  std::string text;
  std::string why;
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out->push_back(line);
    pos = end + 1;
  }
  return true;
}

std::FILE* open_input(const char* name, const std::string& path) {
  if (path.empty() || path == "-") return stdin;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    std::fprintf(stderr, "%s: cannot open %s: %s\n", name, path.c_str(), std::strerror(errno));
  return f;
}

bool parse_extension(const std::string& text, LdifControl* out, std::string* why) {
  std::string t = text;
  *out = LdifControl();
  if (!t.empty() && t[0] == '!') {
    out->critical = true;
    t.erase(0, 1);
  }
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
  bool dotted = !name.empty() && name.front() != '.' && name.back() != '.' &&
                name.find_first_not_of("0123456789.") == std::string::npos;
  if (!dotted) {
    *why = "unknown control \"" + name + "\" (give a dotted OID, manageDSAit, relax or noop)";
    return false;
  }
  out->oid = name;
  return true;
}

int parse_tool_options(int argc, char** argv, const ToolSpec& spec, ToolOptions* o) {
  const char* name = spec.name;
  std::string common_valued = "HDwyfeoCTKRYUXO";
  bool prompt = false;
  bool simple = false;  // -x
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') break;
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    // Flags may be grouped (-xv); an option's value follows it directly or
    // as the next argument (-b base, -bbase).
    for (const char* p = a + 1; *p != '\0'; ++p) {
      char letter = *p;
      bool common = std::strchr(spec.common, letter) != nullptr;
      bool own_flag = std::strchr(spec.flags, letter) != nullptr;
      bool own_valued = std::strchr(spec.valued, letter) != nullptr;
      if (!common && !own_flag && !own_valued)
        return usage_error(name, "unknown option: " + letter_text(letter));
      bool valued = own_valued || (common && common_valued.find(letter) != std::string::npos);
      if (!valued) {
        if (own_flag) {
          std::string why = spec.handle(letter, nullptr);
          if (!why.empty()) return usage_error(name, why);
          continue;
        }
        switch (letter) {
          case 'W':
            prompt = true;
            break;
          case 'Z':
            o->start_tls = o->start_tls < 2 ? o->start_tls + 1 : 2;
            break;
          case 'x':
            simple = true;
            break;
          case 'Q':
            o->sasl_quiet = true;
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
          case 'M': {
            LdifControl c;
            c.oid = kManageDsaItOid;
            o->controls.push_back(c);
            break;
          }
          case 'h':
            print_help(spec);
            return 0;
          default:
            break;
        }
        continue;
      }
      const char* value = p[1] != '\0' ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr)
        return usage_error(name, "option needs a value: " + letter_text(letter));
      if (own_valued) {
        std::string why = spec.handle(letter, value);
        if (!why.empty()) return usage_error(name, why);
        break;
      }
      switch (letter) {
        case 'Y':
          o->sasl = true;
          o->sasl_mech = value;
          break;
        case 'U':
          o->sasl_authcid = value;
          break;
        case 'X':
          o->sasl_authzid = value;
          break;
        case 'O':
          o->sasl_secprops = value;
          break;
        case 'H':
          o->hosts = value;
          break;
        case 'D':
          o->bind_dn = value;
          break;
        case 'w':
          o->password = value;
          o->have_password = true;
          break;
        case 'y': {
          std::string why;
          if (!read_password_file(value, &o->password, &why)) {
            std::fprintf(stderr, "%s: cannot read password file %s: %s\n", name, value,
                         why.c_str());
            return kUsageError;
          }
          o->have_password = true;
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
          break;
        case 'e': {
          LdifControl c;
          std::string why;
          if (!parse_extension(value, &c, &why)) return usage_error(name, why);
          o->controls.push_back(c);
          break;
        }
        case 'o': {
          long n = 0;
          if (std::strncmp(value, "nettimeout=", 11) == 0 && parse_count(value + 11, 86400, &n)) {
            o->connect_timeout_ms = static_cast<int>(n * 1000);
          } else if (std::strncmp(value, "tls_reqcert=", 12) == 0) {
            const char* const levels[] = {"never", "allow", "try", "demand"};
            int level = -1;
            for (int k = 0; k < 4; ++k) {
              if (std::strcmp(value + 12, levels[k]) == 0) level = k;
            }
            if (level < 0) {
              return usage_error(name, std::string("the certificate check must be never, allow, "
                                                   "try or demand: ") +
                                           (value + 12));
            }
            o->require_cert = level;
          } else if (std::strcmp(value, "ldif-wrap=no") == 0) {
            o->ldif_wrap = 0;
          } else if (std::strncmp(value, "ldif-wrap=", 10) == 0 &&
                     parse_count(value + 10, 1000000, &n) && n > 1) {
            o->ldif_wrap = static_cast<size_t>(n);
          } else {
            return usage_error(
                name, std::string("-o takes nettimeout=SECONDS, ldif-wrap=N|no or tls_reqcert=LEVEL, not ") + value);
          }
          break;
        }
        default:
          break;
      }
      break;  // the value used the rest of this argument
    }
  }
  for (; i < argc; ++i) o->operands.push_back(argv[i]);
  // SASL options without -Y ask for a SASL bind whose mechanism comes from
  // the server's list, unless a simple bind was asked for.
  if (!o->sasl && !simple && o->bind_dn.empty() &&
      (!o->sasl_authcid.empty() || !o->sasl_authzid.empty() || !o->sasl_realm.empty() ||
       !o->sasl_secprops.empty() || o->sasl_quiet)) {
    o->sasl = true;
  }
  if (prompt && !o->have_password) {
    std::string why;
    if (!prompt_secret("Enter LDAP Password: ", &o->password, &why)) {
      std::fprintf(stderr, "%s: cannot ask for the password: %s\n", name, why.c_str());
      return kUsageError;
    }
    o->have_password = true;
  }
  return -1;
}

void report_error(const char* name, const std::string& what, int code, const char* matched,
                  const char* text) {
  std::fprintf(stderr, "%s: %s: %s (%d)\n", name, what.c_str(), ldap_err2string(code), code);
  if (matched != nullptr && matched[0] != '\0') std::fprintf(stderr, "  matched DN: %s\n", matched);
  if (text != nullptr && text[0] != '\0') std::fprintf(stderr, "  additional info: %s\n", text);
}

int report_handle_error(const char* name, LDAP* ld, const std::string& what, int code) {
  char* matched = nullptr;
  char* text = nullptr;
  int recorded = ldap_get_lderrno(ld, &matched, &text);
  if (code == LDAP_SUCCESS) code = recorded;
  if (code == LDAP_SUCCESS) code = LDAP_OTHER;
  report_error(name, what, code, recorded == code ? matched : nullptr,
               recorded == code ? text : nullptr);
  return code;
}

#ifdef ALMANAC_HAVE_SASL
// Answers the SASL mechanism's prompts from the command line. A prompt
// without an answer is left empty, and the library then ends the bind with
// a clear error instead of asking anyone.
int LDAP_CALLBACK answer_sasl_prompts(LDAP*, unsigned, void* defaults, void* interact) {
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

int sasl_bind(const char* name, LDAP* ld, const ToolOptions& o) {
  if (!o.sasl_secprops.empty() &&
      ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, o.sasl_secprops.c_str()) != LDAP_SUCCESS) {
    return report_handle_error(name, ld, "bad SASL security properties", LDAP_PARAM_ERROR);
  }
  int rc = ldap_sasl_interactive_bind_s(ld, o.bind_dn.empty() ? nullptr : o.bind_dn.c_str(),
                                        o.sasl_mech.c_str(), nullptr, nullptr,
                                        o.sasl_quiet ? LDAP_SASL_QUIET : LDAP_SASL_AUTOMATIC,
                                        answer_sasl_prompts, const_cast<ToolOptions*>(&o));
  if (rc != LDAP_SUCCESS) return rc;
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
int sasl_bind(const char* name, LDAP*, const ToolOptions&) {
  std::fprintf(stderr, "%s: built without SASL support\n", name);
  return LDAP_NOT_SUPPORTED;
}
#endif

int open_connection(const char* name, const ToolOptions& o, LDAP** out) {
  *out = nullptr;
  std::string hosts;
  std::string why;
  bool secure = false;
  if (!make_host_list(o.hosts, &hosts, &secure, &why)) return usage_error(name, why);
  if (secure && o.start_tls > 0)
    return usage_error(name, "StartTLS (-Z) cannot be used on ldaps connections");
  LDAP* ld = ldap_init(hosts.c_str(), LDAP_PORT);
  if (ld == nullptr) {
    std::fprintf(stderr, "%s: cannot create a handle: out of memory\n", name);
    return LDAP_NO_MEMORY;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (o.connect_timeout_ms >= 0)
    ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &o.connect_timeout_ms);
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
    if (rc != LDAP_SUCCESS)
      report_handle_error(name, ld, "StartTLS declined, going on in the clear", rc);
  }
  // Always bind, anonymously when no name or password is given: a server
  // that cannot be reached is then reported before any work starts.
  int rc = o.sasl ? sasl_bind(name, ld, o)
                  : ldap_simple_bind_s(ld, o.bind_dn.empty() ? nullptr : o.bind_dn.c_str(),
                                       o.have_password ? o.password.c_str() : nullptr);
  if (rc != LDAP_SUCCESS) {
    rc = report_handle_error(
        name, ld,
        rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? "cannot connect" : "bind failed", rc);
    ldap_unbind(ld);
    return rc;
  }
  *out = ld;
  return LDAP_SUCCESS;
}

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

LDAPControl** ControlArray::get() {
  if (controls_.empty()) return nullptr;
  pointers_.clear();
  for (LDAPControl& c : controls_) pointers_.push_back(&c);
  pointers_.push_back(nullptr);
  return pointers_.data();
}

}  // namespace almanac_tools
