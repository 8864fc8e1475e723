// The client configuration the tools take their defaults from, read the
// way the other LDAP tools on a machine read it: the system-wide ldap.conf,
// then the user's ldaprc files, then the files named by LDAPCONF and
// LDAPRC, then LDAP<KEY> environment variables; a later source overrides
// an earlier one, and LDAPNOINIT skips them all. The library itself reads
// no configuration; only the tools do, through this reader, and their
// command line overrides whatever it found.
//
// A file is lines of "KEY value" (the key in any case, blanks between, the
// value up to the end of the line); blank lines and lines starting with
// "#" are comments. A line that cannot be used is reported with its file
// and line and left out; the rest of the file is still read. This reader
// knows nothing of LDAP: it only collects texts and where they came from,
// and the tools check the values (tools/common/tool.cc).
#ifndef ALMANAC_TOOLS_COMMON_CLIENT_CONFIG_H
#define ALMANAC_TOOLS_COMMON_CLIENT_CONFIG_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace almanac_tools {

// The keys the tools take, in the order of config_key_name.
enum ConfigKey : int {
  kConfigUri,
  kConfigBase,
  kConfigBindDn,
  kConfigDeref,
  kConfigSizeLimit,
  kConfigTimeLimit,
  kConfigTimeout,
  kConfigNetworkTimeout,
  kConfigReferrals,
  kConfigTlsCaCert,
  kConfigTlsCaCertDir,
  kConfigTlsCert,
  kConfigTlsKey,
  kConfigTlsReqCert,
  kConfigSaslMech,
  kConfigSaslRealm,
  kConfigSaslAuthcid,
  kConfigSaslAuthzid,
  kConfigSaslSecprops,
  kConfigKeyCount
};

// "URI", "BASE", ... as written in the files (and after "LDAP" in the
// environment).
const char* config_key_name(int key);

// Keys that name a user (BINDDN, TLS_CERT, TLS_KEY, SASL_AUTHCID,
// SASL_AUTHZID) are taken from a user's files and the environment only,
// never from a system-wide file.
bool config_key_is_user_only(int key);

// Files larger than this are not read; lines longer than this are left out.
inline constexpr size_t kConfigFileLimit = 1024 * 1024;
inline constexpr size_t kConfigLineLimit = 16 * 1024;

struct ConfigValue {
  bool set = false;
  std::string value;
  std::string origin;  // "/home/ann/.ldaprc:3" or "LDAPBASE"
};

struct ClientConfig {
  ConfigValue values[kConfigKeyCount];
  bool disabled = false;                // LDAPNOINIT was set
  std::vector<std::string> files_read;  // in the order read
  std::vector<std::string> variables;   // LDAP<KEY> variables taken
  // Always worth telling: lines left out, files that could not be read.
  // Each is a whole message ("/etc/ldap/ldap.conf:4: ...").
  std::vector<std::string> problems;
  // Told with -v only: settings other LDAP tools know that these do not
  // use.
  std::vector<std::string> notes;
};

// Reads the text of one file (named path in messages) into *out. A system
// file leaves out the user-only keys, with a note.
void read_config_text(std::string_view text, const std::string& path, bool system_file,
                      ClientConfig* out);

// Where the configuration comes from. The process's own sources by
// default; tests give their own.
struct ConfigSources {
  // Candidates for the system-wide file; the first that exists is read.
  std::vector<std::string> system_files;
  // Reads the environment (getenv by default).
  std::function<const char*(const char*)> getenv;
  // Set for a program running with another user's rights (set-user-ID):
  // only the system-wide file is read then, never files or variables the
  // caller controls.
  bool privileged = false;
};

// The system-wide files of the usual distributions (Debian's
// /etc/ldap/ldap.conf, Red Hat's /etc/openldap/ldap.conf) and the process
// environment.
ConfigSources process_config_sources();

// Reads every source in order into *out (which should be empty).
void load_client_config(const ConfigSources& sources, ClientConfig* out);

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_COMMON_CLIENT_CONFIG_H
