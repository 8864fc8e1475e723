// What every command-line tool shares: one option parser for the common
// letters (-H -D -w -W -y -x -v -n -c -f -M -e -o -h, for TLS -Z -ZZ -C -T -K,
// for SASL -Y -U -X -R -O -Q -N) and --help and --version, the defaults from the client
// configuration, the connection set-up (host list or local socket, ldaps
// or StartTLS, connect time-out, bind), the controls given on the command line, and error
// reports that carry the server's text and matched DN.
//
// Exit codes: 0 on success, the LDAP result code of the first failure, and
// kUsageError for a usage error (also when a password cannot be read).
#ifndef ALMANAC_TOOLS_COMMON_TOOL_H
#define ALMANAC_TOOLS_COMMON_TOOL_H

#include <functional>
#include <string>
#include <vector>

#include "common/ldif_reader.h"
#include "ldap.h"

namespace almanac_tools {

inline constexpr int kUsageError = 2;

// The exit status for an LDAP result code: codes above 255 (library
// codes of another range) are cut to 255.
inline int exit_status(int code) { return code > 255 ? 255 : code; }

struct ToolOptions {
  std::string hosts = "localhost";
  std::string hosts_origin;  // where hosts came from: "-H", a file:line, LDAPURI
  std::string bind_dn;
  std::string password;
  bool have_password = false;
  bool verbose = false;
  bool dry_run = false;            // -n
  bool continue_on_error = false;  // -c
  std::string file;                // -f ("-" or empty: standard input)
  int connect_timeout_ms = -1;     // -o nettimeout=SECONDS
  // From the client configuration only (BASE, DEREF, SIZELIMIT, TIMELIMIT,
  // TIMEOUT, REFERRALS); -1 or empty when it does not set them. The
  // handle gets the limits, dereferencing and referral chasing; a tool
  // with -b takes base when -b is not given; op_timeout_ms bounds the wait
  // for the bind's answer and, in the tools that wait for answers one by
  // one, for each answer.
  std::string base;
  bool have_base = false;
  int deref = -1;
  int size_limit = -1;
  int time_limit = -1;
  int op_timeout_ms = -1;
  int referrals = -1;
  size_t ldif_wrap = 76;           // -o ldif-wrap=N|no (0: no folding)
  // TLS: -Z (1) / -ZZ (2) StartTLS, -C CA file, -T certificate, -K key,
  // -o tls_reqcert=LEVEL certificate check.
  int start_tls = 0;
  std::string ca_file;
  std::string ca_dir;  // TLS_CACERTDIR (configuration only)
  std::string cert_file;
  std::string key_file;
  int require_cert = LDAP_OPT_X_TLS_DEMAND;
  // SASL: -Y mechanism (a SASL bind instead of a simple one), -U
  // authentication identity, -X authorisation identity, -R realm, -O
  // security properties, -Q no report of the mechanism and strength.
  bool sasl = false;
  bool sasl_quiet = false;
  std::string sasl_mech;
  std::string sasl_authcid;
  std::string sasl_authzid;
  std::string sasl_realm;
  std::string sasl_secprops;
  // -N: the host name as given, never looked up (the library's default;
  // kept for the habit of other tools). -o SASL_CBINDING=TYPE: the TLS
  // channel binding, LDAP_OPT_X_SASL_CBINDING_* (-1: not given).
  bool sasl_nocanon = false;
  int sasl_cbinding = -1;
  bool simple_asked = false;  // -x, -D, -w, -W or -y given: no SASL_MECH default
  // -M and -e: controls sent with every operation.
  std::vector<LdifControl> controls;
  // Arguments after the options.
  std::vector<std::string> operands;
  ~ToolOptions();
};

// A tool's own options on top of the common ones.
struct ToolSpec {
  const char* name;      // "almanac-modify"
  const char* synopsis;  // "[options] [dn...]" and the tool's own options
  const char* common;    // common letters the tool takes, e.g. "HDwWyxvnMeoh"
  const char* flags;     // its own letters without a value
  const char* valued;    // its own letters with a value
  // Called for each of the tool's own letters (value null for a flag);
  // returns an empty string or what is wrong with the value.
  std::function<std::string(char letter, const char* value)> handle;
  // The tool's own -o settings beyond the common ones, e.g. "format": a
  // "-o format=..." is handed to handle('o', "format=...").
  const char* settings = "";
  // Extra lines for the help, after the options (may be null).
  const char* help_tail = nullptr;
};

// Parses argv, after taking defaults from the client configuration (see
// common/client_config.h; the command line wins). Returns -1 when the tool
// should run, otherwise the exit code (0 after -h or --help printed the
// help or --version the versions, kUsageError after a usage message).
// Configuration lines that cannot be used are reported on standard error
// and left out; with -v the files read are named.
int parse_tool_options(int argc, char** argv, const ToolSpec& spec, ToolOptions* o);

// Prints the tool's name and version, the library's (from its API
// information) and the TLS and SASL implementations it was built with.
void print_version(const char* name);

// Prints "name: message" and a hint to standard error; returns kUsageError.
int usage_error(const char* name, const std::string& message);

// Creates a version-3 handle for o.hosts and binds (simply with -D/-w, or
// anonymously). On failure prints why, frees the handle and returns the
// result code (91 with the reasons when no server could be reached).
int open_connection(const char* name, const ToolOptions& o, LDAP** out);

// The wait for one answer under the configured TIMEOUT: *tv filled and
// returned, or null for no limit. For ldap_result.
struct timeval* answer_wait(const ToolOptions& o, struct timeval* tv);

// Prints "name: what: <message> (code)", the matched DN and the server's
// text when there are any.
void report_error(const char* name, const std::string& what, int code, const char* matched,
                  const char* text);
// The same with the code, matched DN and text of the handle's error state
// (code 0 takes the recorded code). Returns the code reported.
int report_handle_error(const char* name, LDAP* ld, const std::string& what, int code);

// A null-terminated array of LDAPControl pointers built from LdifControl
// records; it points into them, so they must outlive it.
class ControlArray {
 public:
  ControlArray() = default;
  explicit ControlArray(const std::vector<LdifControl>& controls) { add(controls); }
  void add(const std::vector<LdifControl>& controls);
  // Null when empty.
  LDAPControl** get();

 private:
  std::vector<LDAPControl> controls_;
  std::vector<LDAPControl*> pointers_;
};

// A berval over the bytes of s (not copied; s must outlive it).
inline struct berval berval_of(std::string& s) {
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(s.size());
  bv.bv_val = s.data();
  return bv;
}

// Parses one -e value: "[!]name[=value]" where name is a dotted OID or one
// of manageDSAit, relax, noop; "!" makes it critical.
bool parse_extension(const std::string& text, LdifControl* out, std::string* why);

// Reads a whole file ("-" for standard input) into *out.
bool read_whole_file(const std::string& path, std::string* out, std::string* why);

// Reads a password file whole; one trailing line end is not part of the
// password. The text is never printed.
bool read_password_file(const std::string& path, std::string* out, std::string* why);

// Asks on the controlling terminal (/dev/tty) with echo off and reads one
// line. False, with why, when there is no terminal or no line came.
bool prompt_secret(const char* prompt, std::string* out, std::string* why);

// The operands, or when there are none the lines of o.file (standard
// input when empty or "-"), empty lines left out. False (reported) when
// the file cannot be read.
bool operands_or_lines(const char* name, const ToolOptions& o, std::vector<std::string>* out);

// Opens o.file for reading (standard input when empty or "-"); null with a
// message printed on failure.
std::FILE* open_input(const char* name, const std::string& path);

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_COMMON_TOOL_H
