// almanac-search: searches an LDAP directory and prints the entries found
// as LDIF. Built on the library's public API only.
//
// Exit status: 0 when the search succeeded, the LDAP result code when the
// server or the library reported an error (a size limit that was reached
// gives 4 after the entries up to it), and 2 for a usage error (also when a
// password file cannot be read).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "ldif_writer.h"

namespace {

using almanac_tools::ldif_append_value;

constexpr int kUsageError = 2;
constexpr int kProgressEvery = 1000;

const char* const kUsage =
    "usage: almanac-search [options] [filter [attribute...]]\n"
    "  -H hosts   LDAP URLs (ldap://host:port, ldaps://host:port) or host[:port]\n"
    "             names, separated by spaces or commas; tried in order (default\n"
    "             localhost:389); ldaps and ldap URLs cannot be mixed\n"
    "  -Z         StartTLS; go on in the clear if the server declines\n"
    "  -ZZ        StartTLS, required\n"
    "  -C file    trusted CA certificates (PEM) for TLS (default: the system's)\n"
    "  -T file    client certificate (PEM) for TLS\n"
    "  -K file    private key of the client certificate (PEM)\n"
    "  -R level   server certificate check: never, allow, try or demand\n"
    "             (default demand)\n"
    "  -b base    base DN of the search (default: the empty DN)\n"
    "  -s scope   base, one or sub (default sub)\n"
    "  -D dn      bind DN for a simple bind\n"
    "  -w passwd  bind password (visible to other local users; prefer -y)\n"
    "  -y file    read the bind password from file (one trailing newline is\n"
    "             dropped)\n"
    "  -z limit   size limit: at most this many entries (0: no limit)\n"
    "  -l limit   time limit in seconds for the server (0: no limit)\n"
    "  -A         attribute types only, without values\n"
    "  -x         simple authentication (the only kind; accepted for habit)\n"
    "  -v         report progress on standard error\n"
    "  -h         this help\n"
    "The filter defaults to (objectclass=*). Entries are printed as LDIF on\n"
    "standard output; messages go to standard error.\n";

struct Options {
  std::string hosts = "localhost";
  std::string base;
  int scope = LDAP_SCOPE_SUBTREE;
  std::string bind_dn;
  std::string password;
  bool have_password = false;
  int size_limit = 0;
  int time_limit = 0;
  bool types_only = false;
  bool verbose = false;
  std::string filter = "(objectclass=*)";
  std::vector<std::string> attributes;
  int start_tls = 0;  // 1: -Z, 2: -ZZ
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  int require_cert = LDAP_X_TLS_REQUIRE_DEMAND;
};

int usage_error(const char* message, const char* detail = nullptr) {
  if (detail != nullptr) {
    std::fprintf(stderr, "almanac-search: %s: %s\n", message, detail);
  } else {
    std::fprintf(stderr, "almanac-search: %s\n", message);
  }
  std::fprintf(stderr, "Try 'almanac-search -h' for help.\n");
  return kUsageError;
}

bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 2147483647L) return false;
  *out = static_cast<int>(v);
  return true;
}

// Reads the password file whole; one trailing line end is not part of the
// password. The text is never printed.
bool read_password_file(const char* path, std::string* out, std::string* why) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "read error";
    return false;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  *out = text;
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

int parse_arguments(int argc, char** argv, Options* o, bool* help) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') break;
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    // Flags may be grouped (-Av); an option's value follows it directly or
    // as the next argument (-b base, -bbase).
    for (const char* p = a + 1; *p != '\0'; ++p) {
      char letter = *p;
      if (letter == 'A' || letter == 'v' || letter == 'x' || letter == 'h' || letter == 'Z') {
        if (letter == 'Z') o->start_tls = o->start_tls < 2 ? o->start_tls + 1 : 2;
        if (letter == 'A') o->types_only = true;
        if (letter == 'v') o->verbose = true;
        if (letter == 'h') *help = true;
        continue;
      }
      if (std::strchr("HbsDwyzlCTKR", letter) == nullptr) {
        char text[2] = {letter, '\0'};
        return usage_error("unknown option", text);
      }
      const char* value = p[1] != '\0' ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
      if (value == nullptr) {
        char text[2] = {letter, '\0'};
        return usage_error("option needs a value", text);
      }
      switch (letter) {
        case 'H':
          o->hosts = value;
          break;
        case 'b':
          o->base = value;
          break;
        case 's':
          if (std::strcmp(value, "base") == 0) {
            o->scope = LDAP_SCOPE_BASE;
          } else if (std::strcmp(value, "one") == 0 || std::strcmp(value, "onelevel") == 0) {
            o->scope = LDAP_SCOPE_ONELEVEL;
          } else if (std::strcmp(value, "sub") == 0 || std::strcmp(value, "subtree") == 0) {
            o->scope = LDAP_SCOPE_SUBTREE;
          } else {
            return usage_error("scope must be base, one or sub", value);
          }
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
            std::fprintf(stderr, "almanac-search: cannot read password file %s: %s\n", value,
                         why.c_str());
            return kUsageError;
          }
          o->have_password = true;
          break;
        }
        case 'z':
          if (!parse_int(value, &o->size_limit))
            return usage_error("size limit must be a number", value);
          break;
        case 'l':
          if (!parse_int(value, &o->time_limit))
            return usage_error("time limit must be a number", value);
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
        case 'R': {
          const char* const levels[] = {"never", "allow", "try", "demand"};
          int level = -1;
          for (int k = 0; k < 4; ++k) {
            if (std::strcmp(value, levels[k]) == 0) level = k;
          }
          if (level < 0)
            return usage_error("the certificate check must be never, allow, try or demand", value);
          o->require_cert = level;
          break;
        }
        default:
          break;
      }
      break;  // the value used the rest of this argument
    }
  }
  if (i < argc) o->filter = argv[i++];
  for (; i < argc; ++i) o->attributes.push_back(argv[i]);
  return 0;
}

// Prints an LDAP failure with the server's text and matched DN.
void report_error(const char* what, int code, const char* matched, const char* text) {
  std::fprintf(stderr, "almanac-search: %s: %s (%d)\n", what, ldap_err2string(code), code);
  if (matched != nullptr && matched[0] != '\0') std::fprintf(stderr, "  matched DN: %s\n", matched);
  if (text != nullptr && text[0] != '\0') std::fprintf(stderr, "  additional info: %s\n", text);
}

int report_handle_error(LDAP* ld, const char* what, int code) {
  char* matched = nullptr;
  char* text = nullptr;
  int recorded = ldap_get_lderrno(ld, &matched, &text);
  if (code == LDAP_SUCCESS) code = recorded;
  report_error(what, code, recorded == code ? matched : nullptr, recorded == code ? text : nullptr);
  return code;
}

void write_entry(LDAP* ld, LDAPMessage* entry, bool types_only, std::string* out) {
  out->clear();
  char* dn = ldap_get_dn(ld, entry);
  ldif_append_value(out, "dn", dn != nullptr ? dn : "", dn != nullptr ? std::strlen(dn) : 0);
  ldap_memfree(dn);
  BerElement* ber = nullptr;
  for (char* attr = ldap_first_attribute(ld, entry, &ber); attr != nullptr;
       attr = ldap_next_attribute(ld, entry, ber)) {
    if (types_only) {
      *out += attr;
      *out += '\n';
    } else {
      struct berval** values = ldap_get_values_len(ld, entry, attr);
      for (int k = 0; values != nullptr && values[k] != nullptr; ++k) {
        ldif_append_value(out, attr, values[k]->bv_val, values[k]->bv_len);
      }
      ldap_value_free_len(values);
    }
    ldap_memfree(attr);
  }
  ldap_ber_free(ber, 0);
  out->push_back('\n');
}

void write_reference(LDAP* ld, LDAPMessage* ref) {
  char** urls = nullptr;
  if (ldap_parse_reference(ld, ref, &urls, nullptr, 0) != LDAP_SUCCESS) return;
  std::string out;
  for (int k = 0; urls != nullptr && urls[k] != nullptr; ++k) {
    out += "# refldap: ";
    out += urls[k];
    out += '\n';
  }
  out += '\n';
  std::fputs(out.c_str(), stdout);
  ldap_value_free(urls);
}

// The TLS settings of the options, on the handle. False (reported) when
// the library refuses one.
bool set_tls_options(LDAP* ld, const Options& o, bool secure) {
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
  if (!ok) std::fprintf(stderr, "almanac-search: the TLS settings were refused\n");
  return ok;
}

int run(const Options& o) {
  std::string hosts;
  std::string why;
  bool secure = false;
  if (!make_host_list(o.hosts, &hosts, &secure, &why)) return usage_error(why.c_str());
  if (secure && o.start_tls > 0)
    return usage_error("StartTLS (-Z) cannot be used on ldaps connections");

  LDAP* ld = ldap_init(hosts.c_str(), LDAP_PORT);
  if (ld == nullptr) {
    std::fprintf(stderr, "almanac-search: cannot create a handle: out of memory\n");
    return LDAP_NO_MEMORY;
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &o.time_limit);
  if (!set_tls_options(ld, o, secure)) {
    ldap_unbind(ld);
    return LDAP_PARAM_ERROR;
  }
  if (o.start_tls > 0) {
    int rc = ldap_start_tls_s(ld, nullptr, nullptr);
    // -Z goes on in the clear when the server declines, never after a
    // failed handshake (the connection is gone then).
    if (rc != LDAP_SUCCESS &&
        (o.start_tls > 1 || rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN)) {
      report_handle_error(ld, "StartTLS failed", rc);
      ldap_unbind(ld);
      return rc;
    }
    if (rc != LDAP_SUCCESS) report_handle_error(ld, "StartTLS declined, going on in the clear", rc);
  }

  if (!o.bind_dn.empty() || o.have_password) {
    int rc = ldap_simple_bind_s(ld, o.bind_dn.empty() ? nullptr : o.bind_dn.c_str(),
                                o.have_password ? o.password.c_str() : nullptr);
    if (rc != LDAP_SUCCESS) {
      report_handle_error(ld, "bind failed", rc);
      ldap_unbind(ld);
      return rc;
    }
  }

  std::vector<char*> attrs;
  for (const std::string& a : o.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  int msgid = -1;
  int rc = ldap_search_ext(ld, o.base.c_str(), o.scope, o.filter.c_str(),
                           o.attributes.empty() ? nullptr : attrs.data(), o.types_only ? 1 : 0,
                           nullptr, nullptr, nullptr, o.size_limit, &msgid);
  if (rc != LDAP_SUCCESS) {
    report_handle_error(ld, rc == LDAP_FILTER_ERROR ? "bad search filter" : "search failed", rc);
    ldap_unbind(ld);
    return rc;
  }

  // One message at a time, so memory stays flat however large the result.
  long entries = 0;
  std::string text;
  int status = LDAP_SUCCESS;
  for (;;) {
    LDAPMessage* msg = nullptr;
    int type = ldap_result(ld, msgid, 0, nullptr, &msg);
    if (type == -1 || type == 0) {
      status = report_handle_error(ld, "search failed", LDAP_SUCCESS);
      if (status == LDAP_SUCCESS) status = LDAP_OTHER;
      ldap_msgfree(msg);
      break;
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
      write_entry(ld, msg, o.types_only, &text);
      std::fwrite(text.data(), 1, text.size(), stdout);
      ++entries;
      if (o.verbose && entries % kProgressEvery == 0) {
        std::fprintf(stderr, "almanac-search: %ld entries\n", entries);
      }
      ldap_msgfree(msg);
      continue;
    }
    if (type == LDAP_RES_SEARCH_REFERENCE) {
      write_reference(ld, msg);
      ldap_msgfree(msg);
      continue;
    }
    int code = LDAP_OTHER;
    char* matched = nullptr;
    char* message = nullptr;
    int parsed = ldap_parse_result(ld, msg, &code, &matched, &message, nullptr, nullptr, 1);
    if (parsed != LDAP_SUCCESS) {
      status = report_handle_error(ld, "cannot read the search result", parsed);
    } else {
      status = code;
      if (code != LDAP_SUCCESS) report_error("search ended with an error", code, matched, message);
    }
    ldap_memfree(matched);
    ldap_memfree(message);
    break;
  }
  std::fflush(stdout);
  if (o.verbose) std::fprintf(stderr, "almanac-search: %ld entries in all\n", entries);
  ldap_unbind(ld);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  int rc = parse_arguments(argc, argv, &o, &help);
  if (rc != 0) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  rc = run(o);
  // Do not leave the password in memory longer than needed.
  std::fill(o.password.begin(), o.password.end(), '\0');
  return rc > 255 ? 255 : rc;
}
