// What the tools take from around them, run as programs against a real
// slapd: --help and --version; ldapi:// URLs with SASL EXTERNAL, compared
// with ldapwhoami; defaults from the client configuration (each source
// alone, which one wins, LDAPNOINIT, a bad line, a file that cannot be
// read); and almanac-search's JSON Lines, parsed by Python and compared
// entry by entry with its LDIF.
//
// The configuration cases run each tool in a private mount namespace with
// a file of the test's own mounted over /etc/ldap/ldap.conf (as root, like
// the SASL server set-up), so this machine's file never takes part; where
// that cannot be done they are skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"
#include "tool_runner.h"

namespace {

using almanac_test::ToolEnvironment;
using almanac_test::ToolRun;

constexpr const char* kSystemConf = "/etc/ldap/ldap.conf";

std::string find_in_path(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

class ToolConfigTest : public almanac_test::SlapdTest<ToolConfigTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 10000;
    o.ldapi = true;
    o.sasl.enabled = true;
    // Values JSON must carry with care: an octet string that is not UTF-8,
    // quotes, backslashes and control characters, and a referral object
    // that a subtree search returns as a reference.
    o.ldif =
        "dn: cn=odd,dc=example,dc=com\n"
        "objectClass: person\n"
        "cn: odd\n"
        "sn:: dGFiCSJxdW90ZWQiIGJhY2tcc2xhc2ggAWN0bAp+\n"
        "userPassword:: /wDAgO2goA==\n"
        "description:: Y2Fmw6kg4oKsIPCfmIA=\n"
        "\n"
        "dn: ou=remote,dc=example,dc=com\n"
        "objectClass: referral\n"
        "objectClass: extensibleObject\n"
        "ou: remote\n"
        "ref: ldap://127.0.0.1:1/ou=remote,dc=example,dc=com\n";
    return o;
  }

 protected:
  const std::string& dir() { return server().dir(); }

  std::string password_file() {
    std::string path = dir() + "/tool-password";
    std::ofstream(path) << server().admin_password() << "\n";
    return path;
  }

  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A fresh home and working directory for one configuration case.
  struct Place {
    std::string home, cwd, system;
  };
  Place fresh_place(const std::string& name) {
    Place p;
    std::string root = dir() + "/config-" + name;
    (void)!std::system(("rm -rf '" + root + "'").c_str());
    p.home = root + "/home";
    p.cwd = root + "/cwd";
    p.system = root + "/system.conf";
    mkdir(root.c_str(), 0700);
    mkdir(p.home.c_str(), 0700);
    mkdir(p.cwd.c_str(), 0700);
    write(p.system, "");
    return p;
  }

  // Whether a tool can be run with the test's own system-wide file.
  static bool can_replace_system_file(std::string* why) {
    if (geteuid() != 0) return *why = "needs root for a private mount namespace", false;
    if (find_in_path("unshare").empty()) return *why = "no unshare", false;
    if (access(kSystemConf, F_OK) != 0) return *why = std::string("no ") + kSystemConf, false;
    return true;
  }

  // Runs the tool at place p, its system-wide file p.system, with the
  // configuration read (variables added to the cleaned environment).
  ToolRun run_at(const Place& p, const std::string& tool, const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> variables = {},
                 bool noinit = false) {
    ToolEnvironment env;
    env.read_config = !noinit;
    env.cwd = p.cwd;
    env.variables = std::move(variables);
    env.variables.emplace_back("HOME", p.home);
    std::vector<std::string> argv = almanac_test::bind_mount_prefix(p.system, kSystemConf);
    argv.push_back(almanac_test::tool_path(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    return almanac_test::run_program_with(argv, dir(), &env);
  }

  // The DN of the one entry a base search printed ("" for none).
  static std::string only_dn(const ToolRun& r) {
    std::vector<almanac_test::LdifEntry> entries;
    if (!almanac_test::parse_ldif(r.out, &entries) || entries.size() != 1) return "(none)";
    return entries[0].dn;
  }

  std::string people() { return almanac_test::people_dn(server().people()); }
  std::string person(long i) { return almanac_test::person_dn(server().people(), i); }

  // Runs the search twice, as LDIF and as JSON Lines, and has Python
  // compare them; returns its report ("entries N, references M").
  std::string compare_outputs(const std::vector<std::string>& args, const Place* at = nullptr,
                              std::vector<std::pair<std::string, std::string>> variables = {}) {
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.begin(), {"-o", "format=json"});
    ToolRun json = at != nullptr ? run_at(*at, "almanac-search", json_args, variables)
                                 : almanac_test::run_tool("almanac-search", json_args, dir());
    EXPECT_EQ(json.status, 0) << json.err;
    ToolRun ldif = at != nullptr ? run_at(*at, "almanac-search", args, variables)
                                 : almanac_test::run_tool("almanac-search", args, dir());
    EXPECT_EQ(ldif.status, 0) << ldif.err;
    std::string json_path = dir() + "/search.jsonl";
    std::string ldif_path = dir() + "/search.ldif";
    write(json_path, json.out);
    write(ldif_path, ldif.out);
    std::string compare =
        std::string(std::getenv("ALMANAC_SOURCE_DIR")) + "/tests/integration/json_lines_compare.py";
    ToolRun py = almanac_test::run_program_with(
        {find_in_path("python3"), compare, json_path, ldif_path}, dir(), nullptr);
    EXPECT_EQ(py.status, 0) << py.out << py.err;
    return py.out;
  }
};

TEST_F(ToolConfigTest, HelpAndVersion) {
  for (const char* tool :
       {"almanac-search", "almanac-whoami", "almanac-modify", "almanac-add", "almanac-delete",
        "almanac-modrdn", "almanac-compare", "almanac-passwd", "almanac-html"}) {
    SCOPED_TRACE(tool);
    ToolRun shorter = almanac_test::run_tool(tool, {"-h"}, dir());
    ToolRun longer = almanac_test::run_tool(tool, {"--help"}, dir());
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(longer.out, shorter.out);
    EXPECT_NE(longer.out.find("--version"), std::string::npos);
    ToolRun v = almanac_test::run_tool(tool, {"--version"}, dir());
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.rfind(std::string(tool) + " ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("\nlibrary: Almanac, vendor version 607, LDAP C API 2005"),
              std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("\nTLS: OpenSSL 3"), std::string::npos) << v.out;
#ifdef ALMANAC_HAVE_SASL
    EXPECT_NE(v.out.find("\nSASL: Cyrus SASL 2"), std::string::npos) << v.out;
#endif
    ToolRun bad = almanac_test::run_tool(tool, {"--frobnicate"}, dir());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--frobnicate"), std::string::npos) << bad.err;
  }
}

TEST_F(ToolConfigTest, LdapiWithExternalGivesWhatLdapwhoamiGives) {
  ToolRun ours = almanac_test::run_tool("almanac-whoami",
                                        {"-Y", "EXTERNAL", "-H", server().ldapi_url()}, dir());
  ASSERT_EQ(ours.status, 0) << ours.err;
  ToolRun theirs = almanac_test::run_program_with(
      {find_in_path("ldapwhoami"), "-Q", "-Y", "EXTERNAL", "-H", server().ldapi_url()}, dir(),
      nullptr);
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(ours.out, theirs.out);
  EXPECT_EQ(ours.out, "dn:" + server().admin_dn() + "\n");
  EXPECT_NE(ours.err.find("SASL/EXTERNAL bound"), std::string::npos) << ours.err;

  // A search over the socket reads what the admin may read.
  ToolRun r = almanac_test::run_tool("almanac-search",
                                     {"-Q", "-Y", "EXTERNAL", "-H", server().ldapi_url(), "-s",
                                      "base", "-b", person(3), "(objectClass=*)", "userPassword"},
                                     dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("userPassword:"), std::string::npos) << r.out;

  // A socket that is not there: the path and the reason.
  std::string missing = server().ldapi_path() + "-missing";
  std::string url = "ldapi://";
  for (char c : missing) url += c == '/' ? std::string("%2F") : std::string(1, c);
  r = almanac_test::run_tool("almanac-whoami", {"-H", url}, dir());
  EXPECT_EQ(r.status, LDAP_CONNECT_ERROR);
  EXPECT_NE(r.err.find(missing + ": no such file or directory"), std::string::npos) << r.err;

  struct Refused {
    std::string hosts;
    const char* says;
  };
  const Refused refused[] = {
      {server().ldapi_url() + " " + server().url(), "cannot be given with other URLs"},
      {"ldapi:///run/slapd/ldapi", "as ldapi://%2Frun%2Fslapd%2Fldapi"},
      {"ldapi://relative%2Fpath", "must be absolute"},
  };
  for (const Refused& c : refused) {
    r = almanac_test::run_tool("almanac-whoami", {"-H", c.hosts}, dir());
    EXPECT_EQ(r.status, 2) << c.hosts;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(ToolConfigTest, EachSourceAloneGivesItsDefaults) {
  std::string why;
  if (!can_replace_system_file(&why)) GTEST_SKIP() << why;
  // Each source names the server and its own base; a base search prints
  // that base's entry.
  struct Case {
    const char* name;
    std::string base;
    std::string file;  // relative to the place: "system", "home/...", "cwd/..."
    std::vector<std::pair<std::string, std::string>> variables;
  };
  std::string uri = server().url();
  const Case cases[] = {
      {"system", people(), "system", {}},
      {"home-ldaprc", "ou=groups,dc=example,dc=com", "home/ldaprc", {}},
      {"home-dot-ldaprc", "ou=devices,dc=example,dc=com", "home/.ldaprc", {}},
      {"cwd-ldaprc", server().base_dn(), "cwd/ldaprc", {}},
      {"ldapconf", person(1), "ldapconf", {{"LDAPCONF", "@/alt.conf"}}},
      {"ldaprc", person(2), "home/.myrc", {{"LDAPRC", "myrc"}}},
      {"environment", person(3), "", {{"LDAPURI", uri}, {"LDAPBASE", person(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place p = fresh_place(c.name);
    std::string root = p.home.substr(0, p.home.size() - 5);
    std::string path = c.file == "system"     ? p.system
                       : c.file == "ldapconf" ? root + "/alt.conf"
                       : c.file.empty()       ? ""
                                              : root + "/" + c.file;
    if (!path.empty())
      write(path, "# " + std::string(c.name) + "\nURI " + uri + "\nBASE " + c.base + "\n");
    auto variables = c.variables;
    for (auto& [n, v] : variables) {
      if (v[0] == '@') v = root + v.substr(1);
    }
    ToolRun r =
        run_at(p, "almanac-search", {"-v", "-s", "base", "(objectClass=*)", "1.1"}, variables);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(only_dn(r), c.base) << r.out;
    if (!path.empty()) {
      // The system file is read where the system keeps it; ./ldaprc by
      // that name.
      std::string shown = c.file == "system"             ? std::string(kSystemConf)
                          : c.file.rfind("cwd/", 0) == 0 ? "./" + c.file.substr(4)
                                                         : path;
      EXPECT_NE(r.err.find("read configuration " + shown + "\n"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("configuration from the environment: LDAPBASE"), std::string::npos)
          << r.err;
    }
  }
}

TEST_F(ToolConfigTest, LaterSourcesAndTheCommandLineWin) {
  std::string why;
  if (!can_replace_system_file(&why)) GTEST_SKIP() << why;
  Place p = fresh_place("precedence");
  std::string uri = server().url();
  write(p.system, "URI ldap://127.0.0.1:1\nBASE " + person(1) + "\n");
  write(p.home + "/.ldaprc", "URI " + uri + "\nBASE " + person(2) + "\n");
  write(p.home + "/../alt.conf", "BASE " + person(3) + "\n");
  write(p.cwd + "/myrc", "BASE " + person(4) + "\n");
  std::vector<std::pair<std::string, std::string>> all = {
      {"LDAPCONF", p.home + "/../alt.conf"}, {"LDAPRC", "myrc"}, {"LDAPBASE", person(5)}};
  struct Case {
    size_t variables;                // how many of `all` are set
    std::vector<std::string> extra;  // command-line options
    std::string base;
  };
  const Case cases[] = {
      {0, {}, person(2)},                 // ~/.ldaprc over the system file
      {1, {}, person(3)},                 // LDAPCONF over ~/.ldaprc
      {2, {}, person(4)},                 // LDAPRC over LDAPCONF
      {3, {}, person(5)},                 // the environment over every file
      {3, {"-b", person(6)}, person(6)},  // the command line over all
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> v(all.begin(), all.begin() + c.variables);
    std::vector<std::string> args = {"-s", "base", "(objectClass=*)", "1.1"};
    args.insert(args.begin(), c.extra.begin(), c.extra.end());
    ToolRun r = run_at(p, "almanac-search", args, v);
    ASSERT_EQ(r.status, 0) << c.base << ": " << r.err;
    EXPECT_EQ(only_dn(r), c.base);
  }
  // -H beats URI: the system's dead port is never tried once ~/.ldaprc
  // names the server, and the configuration's server is not tried when -H
  // names another.
  ToolRun r = run_at(p, "almanac-search",
                     {"-H", "ldap://127.0.0.1:1", "-s", "base", "(objectClass=*)", "1.1"});
  EXPECT_EQ(r.status, LDAP_CONNECT_ERROR);
  EXPECT_NE(r.err.find("127.0.0.1:1: connection refused"), std::string::npos) << r.err;

  // A configured server that cannot be reached is named with the line that
  // named it.
  Place dead = fresh_place("dead");
  write(dead.system, "URI ldap://127.0.0.1:1\n");
  r = run_at(dead, "almanac-whoami", {});
  EXPECT_EQ(r.status, LDAP_CONNECT_ERROR);
  EXPECT_NE(r.err.find("cannot connect to ldap://127.0.0.1:1 (URI from " +
                       std::string(kSystemConf) + ":1)"),
            std::string::npos)
      << r.err;

  // LDAPNOINIT: nothing is read; the search goes to the root DSE of the
  // server named by -H.
  r = run_at(p, "almanac-search", {"-v", "-H", uri, "-s", "base", "(objectClass=*)", "1.1"}, all,
             true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(only_dn(r), "");
  EXPECT_NE(r.err.find("LDAPNOINIT is set: no configuration read"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("read configuration"), std::string::npos) << r.err;
}

TEST_F(ToolConfigTest, BadLinesAndUnreadableFilesAreReportedAndPassedOver) {
  std::string why;
  if (!can_replace_system_file(&why)) GTEST_SKIP() << why;
  Place p = fresh_place("bad");
  std::string rc = p.home + "/.ldaprc";
  write(rc, "URI " + server().url() +
                "\n"
                "NOT_A_KEY x\n"
                "BASE " +
                person(7) +
                "\n"
                "TLS_REQCERT sometimes\n"
                "SIZELIMIT lots\n"
                "\x01\x02\xff binary\n");
  mkdir((p.home + "/ldaprc").c_str(), 0700);  // not a file
  ToolRun r = run_at(p, "almanac-search", {"-s", "base", "(objectClass=*)", "1.1"},
                     {{"LDAPCONF", p.cwd + "/missing.conf"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(only_dn(r), person(7));
  for (const std::string& said :
       {rc + ":2: unknown key NOT_A_KEY; left out",
        rc + ":4: TLS_REQCERT the certificate check must be never, allow, try or demand: "
             "sometimes; left out",
        rc + ":5: SIZELIMIT must be a number; left out",
        rc + ":6: not a \"KEY value\" line (\"\\x01\\x02\\xff binary\"); left out",
        "cannot read " + p.home + "/ldaprc: is a directory",
        "LDAPCONF names " + p.cwd + "/missing.conf, which does not exist"}) {
    EXPECT_NE(r.err.find("almanac-search: " + said + "\n"), std::string::npos) << said << "\n"
                                                                               << r.err;
  }
}

TEST_F(ToolConfigTest, BindSettingsComeFromTheUsersFiles) {
  std::string why;
  if (!can_replace_system_file(&why)) GTEST_SKIP() << why;
  Place p = fresh_place("bind");
  // BINDDN from the user's file binds simply with -y's password; the same
  // line in the system-wide file is left out.
  write(p.home + "/ldaprc", "URI " + server().url() + "\nBINDDN " + server().admin_dn() + "\n");
  ToolRun r = run_at(p, "almanac-whoami", {"-y", password_file()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dn:" + server().admin_dn() + "\n");
  (void)std::remove((p.home + "/ldaprc").c_str());
  write(p.system, "URI " + server().url() + "\nBINDDN " + server().admin_dn() + "\n");
  r = run_at(p, "almanac-whoami", {"-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "anonymous\n");
  EXPECT_NE(r.err.find("BINDDN is taken from a user's files only"), std::string::npos) << r.err;

  // SASL_MECH and an ldapi URI: a SASL bind with no option at all; -x asks
  // for a simple (here anonymous) bind instead.
  write(p.system, "");
  write(p.home + "/.ldaprc", "URI " + server().ldapi_url() + "\nSASL_MECH EXTERNAL\n");
  r = run_at(p, "almanac-whoami", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dn:" + server().admin_dn() + "\n");
  r = run_at(p, "almanac-whoami", {"-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "anonymous\n");
}

TEST_F(ToolConfigTest, LimitsAndTimeoutsTakeEffect) {
  std::string why;
  if (!can_replace_system_file(&why)) GTEST_SKIP() << why;
  Place p = fresh_place("limits");
  write(p.home + "/.ldaprc", "URI " + server().url() + "\nBASE " + people() + "\nSIZELIMIT 5\n");
  ToolRun r = run_at(p, "almanac-search", {"(objectClass=person)", "1.1"});
  EXPECT_EQ(r.status, LDAP_SIZELIMIT_EXCEEDED) << r.err;
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  EXPECT_EQ(entries.size(), 5u);
  r = run_at(p, "almanac-search", {"-z", "7", "(objectClass=person)", "1.1"});
  EXPECT_EQ(r.status, LDAP_SIZELIMIT_EXCEEDED) << r.err;
  entries.clear();
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  EXPECT_EQ(entries.size(), 7u);

  // A server that takes the connection and never answers: TIMEOUT ends
  // the wait for the bind.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  write(p.home + "/.ldaprc",
        "URI ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\nTIMEOUT 1\n");
  auto start = std::chrono::steady_clock::now();
  r = run_at(p, "almanac-whoami", {});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(silent);
  EXPECT_EQ(r.status, LDAP_TIMEOUT) << r.err;
  EXPECT_LT(seconds, 10.0);
}

TEST_F(ToolConfigTest, JsonLinesHoldWhatTheLdifHolds) {
  // Everything under the suffix, the referral object as an entry (-M): the
  // people, the units, the group, the suffix and the two extra entries.
  std::string said = compare_outputs({"-H", server().url(), "-D", server().admin_dn(), "-y",
                                      password_file(), "-b", server().base_dn(), "-M"});
  long expected = almanac_test::total_entries(server().people()) + 3;
  EXPECT_EQ(said, "entries " + std::to_string(expected) + ", references 0\n");

  // Without -M and with REFERRALS off, the referral object comes as a
  // reference.
  std::string why;
  if (can_replace_system_file(&why)) {
    Place p = fresh_place("json");
    said =
        compare_outputs({"-H", server().url(), "-b", server().base_dn(), "(|(cn=odd)(ou=remote))"},
                        &p, {{"LDAPREFERRALS", "off"}});
    EXPECT_EQ(said, "entries 1, references 1\n");
  }

  // A failed search still ends with its result object.
  ToolRun missing = almanac_test::run_tool(
      "almanac-search",
      {"-H", server().url(), "-b", "ou=none," + server().base_dn(), "-o", "format=json"}, dir());
  EXPECT_EQ(missing.status, LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(missing.out,
            "{\"type\":\"result\",\"code\":32,\"description\":\"No such object\",\"matched\":\"" +
                server().base_dn() + "\",\"text\":\"\",\"entries\":0,\"references\":0}\n");
  ToolRun mixed = almanac_test::run_tool("almanac-search", {"-o", "format=json", "-LLL"}, dir());
  EXPECT_EQ(mixed.status, 2);
  ToolRun unknown = almanac_test::run_tool("almanac-search", {"-o", "format=xml"}, dir());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("ldif or json"), std::string::npos) << unknown.err;
}

}  // namespace
