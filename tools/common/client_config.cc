// The tools' client configuration reader: files and environment variables
// in the order other LDAP tools read them.
#include "common/client_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace almanac_tools {
namespace {

// Indexed by ConfigKey, so this order must match the enum. find_key compares a line's key against
// these upper-case spellings without regard to case, and load_client_config puts "LDAP" before
// each one to get the name of its environment variable.
const char* const kKeyNames[kConfigKeyCount] = {
    "URI",           "BASE",         "BINDDN",          "DEREF",         "SIZELIMIT",
    "TIMELIMIT",     "TIMEOUT",      "NETWORK_TIMEOUT", "REFERRALS",     "TLS_CACERT",
    "TLS_CACERTDIR", "TLS_CERT",     "TLS_KEY",         "TLS_REQCERT",   "SASL_MECH",
    "SASL_REALM",    "SASL_AUTHCID", "SASL_AUTHZID",    "SASL_SECPROPS",
};

// Settings other LDAP clients know that these tools leave alone: a line
// with one of them is not a mistake, only not used.
const char* const kOtherKeys[] = {
    "HOST",
    "PORT",
    "VERSION",
    "SASL_NOCANON",
    "SASL_CBINDING",
    "SASL_MAXBUFSIZE",
    "GSSAPI_SIGN",
    "GSSAPI_ENCRYPT",
    "GSSAPI_ALLOW_REMOTE_PRINCIPAL",
    "TLS_CIPHER_SUITE",
    "TLS_PROTOCOL_MIN",
    "TLS_PROTOCOL_MAX",
    "TLS_RANDFILE",
    "TLS_CRLCHECK",
    "TLS_CRLFILE",
    "TLS_ECNAME",
    "TLS_PEERKEY_HASH",
    "TLS_REQSAN",
    "TLS_DHFILE",
    "TLS_CIPHER",
    "TLS_CERTFILE",
    "TLS_KEYFILE",
    "TLS_CACERTFILE",
    "TLS_PEERKEY",
    "KEEPALIVE_IDLE",
    "KEEPALIVE_PROBES",
    "KEEPALIVE_INTERVAL",
    "TCP_USER_TIMEOUT",
    "SOCKET_BIND_ADDRESSES",
    "SASL_SSF",
    "SASL_NOSSF",
};

// Only space and tab separate a key from its value. Any other whitespace byte stays in the word,
// where the character check rejects it, or in the value, where bad_value rejects it.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A piece of input fit for a message: at most 40 bytes, every byte that
// is not printable ASCII written as \xNN.
std::string shown(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Messages show at most 40 bytes. Longer input is cut, and "..." is added at the end.
  size_t n = text.size() < 40 ? text.size() : 40;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A backslash is escaped as well, so input that already reads "\x41" cannot be mistaken for an
    // escaped byte. For example, byte 0x1b becomes "\x1b" through kHex[1] and kHex[11].
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (n < text.size()) out += "...";
  return out;
}

// Only ASCII letters in word are folded, so upper must already be all upper case. For example,
// "tls_cacert" matches "TLS_CACERT", while bytes above 0x7f must match exactly.
bool equals_upper(std::string_view word, const char* upper) {
  size_t n = std::strlen(upper);
  if (word.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The index returned is the ConfigKey value, because kKeyNames is in enum order. It is -1 when no
// name matches.
int find_key(std::string_view word) {
  for (int k = 0; k < kConfigKeyCount; ++k) {
    if (equals_upper(word, kKeyNames[k])) return k;
  }
  return -1;
}

bool is_other_key(std::string_view word) {
  for (const char* k : kOtherKeys) {
    if (equals_upper(word, k)) return true;
  }
  return false;
}

// Why a value cannot be used, or null: control characters (a tab aside)
// would end up in messages and on the wire.
const char* bad_value(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) return "holds a NUL byte";
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "holds control characters";
  }
  return nullptr;
}

void read_line(std::string_view line, const std::string& where, bool system_file,
               ClientConfig* out) {
  // The limit is checked after read_config_text has stripped the newline and any '\r'.
  if (line.size() > kConfigLineLimit) {
    out->problems.push_back(where + ": line longer than " + std::to_string(kConfigLineLimit) +
                            " bytes; left out");
    return;
  }
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  // '#' starts a comment only as the first non-blank byte. A '#' later on the line is part of the
  // value.
  if (i == line.size() || line[i] == '#') return;
  size_t start = i;
  while (i < line.size() && !is_blank(line[i])) ++i;
  std::string_view word = line.substr(start, i - start);
  while (i < line.size() && is_blank(line[i])) ++i;
  // Blanks at the end of the value are trimmed and blanks inside it are kept. For example, "  BASE
  // dc=a, dc=b  " gives word "BASE" and value "dc=a, dc=b".
  size_t end = line.size();
  while (end > i && is_blank(line[end - 1])) --end;
  std::string_view value = line.substr(i, end - i);

  for (char ch : word) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      out->problems.push_back(where + ": not a \"KEY value\" line (\"" + shown(line.substr(start)) +
                              "\"); left out");
      return;
    }
  }
  int key = find_key(word);
  // A key other LDAP clients know only adds a note, shown with -v. An unknown key is a problem.
  if (key < 0) {
    if (is_other_key(word)) {
      out->notes.push_back(where + ": " + shown(word) + " is not used by these tools");
    } else {
      out->problems.push_back(where + ": unknown key " + shown(word) + "; left out");
    }
    return;
  }
  if (value.empty()) {
    out->problems.push_back(where + ": " + kKeyNames[key] + " has no value; left out");
    return;
  }
  if (const char* why = bad_value(value)) {
    out->problems.push_back(where + ": the value of " + kKeyNames[key] + " " + why + "; left out");
    return;
  }
  // This check comes after the value checks, so a malformed user-only line in a system file is
  // still reported as a problem rather than a note.
  if (system_file && config_key_is_user_only(key)) {
    out->notes.push_back(where + ": " + kKeyNames[key] +
                         " is taken from a user's files only; left out");
    return;
  }
  // A later line for the same key, in the same file or a later one, overwrites the earlier value.
  // origin records "path:line" for messages.
  ConfigValue& v = out->values[key];
  v.set = true;
  v.value.assign(value.data(), value.size());
  v.origin = where;
}

enum class FileStatus { kRead, kMissing, kFailed };

// Reads a whole regular file of at most kConfigFileLimit bytes. kMissing
// when there is no such file; kFailed with why otherwise.
FileStatus read_file(const std::string& path, std::string* text, std::string* why) {
  struct stat info;
  // ENOTDIR also counts as missing, because it means some component of the path is a file rather
  // than a directory.
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStatus::kMissing;
    *why = std::strerror(errno);
    return FileStatus::kFailed;
  }
  // A directory or a pipe is never a configuration file (and a pipe could
  // stall the tool).
  if ((info.st_mode & S_IFMT) != S_IFREG) {
    *why = (info.st_mode & S_IFMT) == S_IFDIR ? "is a directory" : "is not a regular file";
    return FileStatus::kFailed;
  }
  // The size from stat is checked first. The file can still grow before it is read, which is why
  // the loop and the check after it apply the limit again.
  if (static_cast<unsigned long long>(info.st_size) > kConfigFileLimit) {
    *why = "larger than " + std::to_string(kConfigFileLimit / 1024) + " KiB";
    return FileStatus::kFailed;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return FileStatus::kFailed;
  }
  text->clear();
  char buf[8192];
  size_t n;
  // The loop stops once the text passes the limit, so at most one more buffer of 8192 bytes is
  // appended beyond it.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text->size() <= kConfigFileLimit)
    text->append(buf, n);
  // ferror is checked before fclose, while the stream is still valid.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "read error";
    return FileStatus::kFailed;
  }
  if (text->size() > kConfigFileLimit) {
    *why = "larger than " + std::to_string(kConfigFileLimit / 1024) + " KiB";
    return FileStatus::kFailed;
  }
  return FileStatus::kRead;
}

// Reads one file when it exists. A missing file is passed over in silence
// unless the user named it (named_by: "LDAPCONF").
bool read_config_file(const std::string& path, bool system_file, const char* named_by,
                      ClientConfig* out) {
  std::string text;
  std::string why;
  switch (read_file(path, &text, &why)) {
    case FileStatus::kMissing:
      // named_by is given only for the LDAPCONF file. A missing default file such as ~/.ldaprc is
      // normal.
      if (named_by != nullptr)
        out->problems.push_back(std::string(named_by) + " names " + path +
                                ", which does not exist");
      return false;
    case FileStatus::kFailed:
      out->problems.push_back("cannot read " + path + ": " + why);
      return false;
    case FileStatus::kRead:
      break;
  }
  // The path is recorded before parsing, so a file whose lines are all left out is still listed as
  // read.
  out->files_read.push_back(path);
  read_config_text(text, path, system_file, out);
  return true;
}

// A user's file by its base name: $HOME/name, $HOME/.name, ./name.
void read_user_files(const std::string& name, const char* home, ClientConfig* out) {
  // With HOME unset or empty, only ./name is tried. For example, with HOME=/home/u the candidates
  // are /home/u/ldaprc, /home/u/.ldaprc and ./ldaprc, in that order. Each later file overrides the
  // one before, so ./ldaprc wins.
  if (home != nullptr && home[0] != '\0') {
    std::string dir = home;
    if (dir.back() != '/') dir += '/';
    read_config_file(dir + name, false, nullptr, out);
    read_config_file(dir + "." + name, false, nullptr, out);
  }
  read_config_file("./" + name, false, nullptr, out);
}

}  // namespace

const char* config_key_name(int key) {
  // An out-of-range key gives "?" instead of reading past the table.
  return key >= 0 && key < kConfigKeyCount ? kKeyNames[key] : "?";
}

bool config_key_is_user_only(int key) {
  return key == kConfigBindDn || key == kConfigTlsCert || key == kConfigTlsKey ||
         key == kConfigSaslAuthcid || key == kConfigSaslAuthzid;
}

void read_config_text(std::string_view text, const std::string& path, bool system_file,
                      ClientConfig* out) {
  size_t pos = 0;
  long number = 0;
  while (pos < text.size()) {
    // A last line without '\n' is still read. Text that ends in '\n' yields no extra empty line,
    // because pos then equals the size.
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Lines ending in CRLF lose the '\r' here, before the length check and the parsing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Lines are numbered from 1, and "path:N" becomes the origin and the prefix of each message.
    read_line(line, path + ":" + std::to_string(number), system_file, out);
    pos = end + 1;
  }
}

ConfigSources process_config_sources() {
  ConfigSources s;
  s.system_files = {"/etc/ldap/ldap.conf", "/etc/openldap/ldap.conf"};
  s.getenv = [](const char* name) -> const char* { return std::getenv(name); };
#ifndef _WIN32
  // Privileged means the effective user or group ID differs from the real one. On Windows this
  // stays false.
  s.privileged = geteuid() != getuid() || getegid() != getgid();
#endif
  return s;
}

void load_client_config(const ConfigSources& sources, ClientConfig* out) {
  // Without a getenv function, every variable reads as unset.
  auto env = [&](const char* name) -> const char* {
    return sources.getenv ? sources.getenv(name) : nullptr;
  };
  // Any value of LDAPNOINIT, even an empty one, disables the whole configuration, including the
  // system file.
  if (env("LDAPNOINIT") != nullptr) {
    out->disabled = true;
    return;
  }
  for (const std::string& path : sources.system_files) {
    // The first candidate that exists is the system's file, readable or not.
    struct stat info;
    // A candidate that exists but cannot be examined (stat fails for a reason other than ENOENT or
    // ENOTDIR) still counts as the system file. read_config_file then reports it, and the later
    // candidates are not tried.
    if (stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    read_config_file(path, true, nullptr, out);
    break;
  }
  // A privileged run stops here, before HOME, LDAPCONF, LDAPRC and the LDAP<KEY> variables, all of
  // which the caller controls.
  if (sources.privileged) return;
  const char* home = env("HOME");
  read_user_files("ldaprc", home, out);
  const char* conf = env("LDAPCONF");
  // The LDAPCONF file is read as a system file, so the user-only keys are left out of it.
  if (conf != nullptr && conf[0] != '\0') read_config_file(conf, true, "LDAPCONF", out);
  const char* rc = env("LDAPRC");
  // LDAPRC is a base name, looked up in the same three places as ldaprc and read after LDAPCONF.
  if (rc != nullptr && rc[0] != '\0') read_user_files(rc, home, out);
  // Variables come last, so they override every file. For example, LDAPBASE replaces any BASE
  // line.
  for (int k = 0; k < kConfigKeyCount; ++k) {
    std::string name = std::string("LDAP") + kKeyNames[k];
    const char* value = env(name.c_str());
    if (value == nullptr || value[0] == '\0') continue;
    if (const char* why = bad_value(value)) {
      out->problems.push_back("the value of " + name + " " + why + "; left out");
      continue;
    }
    // An environment value faces the same length limit as a file line.
    if (std::strlen(value) > kConfigLineLimit) {
      out->problems.push_back(name + " is longer than " + std::to_string(kConfigLineLimit) +
                              " bytes; left out");
      continue;
    }
    ConfigValue& v = out->values[k];
    v.set = true;
    v.value = value;
    v.origin = name;
    out->variables.push_back(name);
  }
}

}  // namespace almanac_tools
