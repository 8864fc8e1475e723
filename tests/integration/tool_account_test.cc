// almanac-whoami and almanac-passwd run as programs against a real slapd:
// whoami prints what ldapwhoami prints, a changed password is the one the
// server then accepts, and passwords asked for on the terminal (-W, -A,
// -S) are read there without echo, or refused cleanly without a terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"
#include "tool_runner.h"

namespace {

using almanac_test::run_tool;
using almanac_test::run_tool_in_session;
using almanac_test::SessionOptions;
using almanac_test::SessionRun;
using almanac_test::ToolRun;

class ToolAccountTest : public almanac_test::SlapdTest<ToolAccountTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 10;
    return o;
  }

 protected:
  std::string person(long i) { return almanac_test::person_dn(server().people(), i); }
  // Without a line end, as ldap-utils reads the whole file as the password.
  std::string file_with(const std::string& name, const std::string& text) {
    std::string path = server().dir() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    return path;
  }
  ToolRun whoami(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-H", server().url(), "-x"};
    a.insert(a.end(), args.begin(), args.end());
    return run_tool("almanac-whoami", a, server().dir());
  }
  // ldapwhoami's standard output with the same bind.
  std::string ldapwhoami(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ldapwhoami", "-x", "-H", server().url()};
    a.insert(a.end(), args.begin(), args.end());
    std::string path = server().dir() + "/ldapwhoami.out";
    EXPECT_EQ(almanac_test::run_program(a, "", path), 0);
    return almanac_test::read_whole(path);
  }
  bool binds(const std::string& dn, const std::string& password) {
    ToolRun r = whoami({"-D", dn, "-y", file_with("check-password", password)});
    return r.status == 0;
  }
};

TEST_F(ToolAccountTest, WhoamiPrintsWhatLdapwhoamiPrints) {
  std::string admin_pw = file_with("admin-password", server().admin_password());
  std::string user_pw = file_with("user-password", almanac_test::person_password(3));
  const std::vector<std::vector<std::string>> binds = {
      {},                                      // anonymous
      {"-D", server().admin_dn(), "-y", admin_pw},  // the root DN
      {"-D", person(3), "-y", user_pw},             // an entry
  };
  for (const auto& bind : binds) {
    ToolRun r = whoami(bind);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ldapwhoami(bind));
  }
  EXPECT_EQ(whoami({}).out, "anonymous\n");

  ToolRun r = whoami({"-D", person(3), "-w", "wrong-secret"});
  EXPECT_EQ(r.status, LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(r.err.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(whoami({"surplus"}).status, 2);
}

TEST_F(ToolAccountTest, PasswdChangesThePasswordTheServerThenAccepts) {
  std::string alice = person(1);
  std::string first = almanac_test::person_password(1);
  std::vector<std::string> as_alice = {"-H", server().url(), "-x", "-D", alice, "-y",
                                       file_with("alice-password", first)};
  auto passwd = [&](std::vector<std::string> bind, const std::vector<std::string>& more) {
    bind.insert(bind.end(), more.begin(), more.end());
    return run_tool("almanac-passwd", bind, server().dir());
  };

  // A wrong old password: the server's refusal is the exit code and
  // nothing changes; no password is shown.
  ToolRun r = passwd(as_alice, {"-a", "not-it", "-s", "second-pw"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("password change failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("second-pw"), std::string::npos) << r.err;
  EXPECT_TRUE(binds(alice, first));

  // -a and -s; then the old one from a file (-t) and the new one from a
  // file (-T).
  r = passwd(as_alice, {"-a", first, "-s", "second-pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(binds(alice, "second-pw"));
  EXPECT_FALSE(binds(alice, first));
  as_alice.back() = file_with("alice-password", "second-pw");
  r = passwd(as_alice, {"-t", file_with("old", "second-pw"), "-T", file_with("new", "third-pw")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(binds(alice, "third-pw"));

  // Without a new password the server makes one up; it is printed.
  as_alice.back() = file_with("alice-password", "third-pw");
  r = passwd(as_alice, {"-a", "third-pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("New password: ", 0), 0u) << r.out;
  std::string made = r.out.substr(14, r.out.size() - 15);
  EXPECT_FALSE(made.empty());
  EXPECT_TRUE(binds(alice, made));

  // The admin sets someone else's password, named on the command line.
  std::vector<std::string> as_admin = {"-H", server().url(), "-x", "-D", server().admin_dn(), "-y",
                                       file_with("admin-password", server().admin_password())};
  r = passwd(as_admin, {"-s", "set-by-admin", person(2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(binds(person(2), "set-by-admin"));

  // -n changes nothing; usage errors.
  r = passwd(as_admin, {"-n", "-s", "never", person(2)});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(binds(person(2), "set-by-admin"));
  EXPECT_EQ(passwd(as_admin, {person(2), person(3)}).status, 2);
  EXPECT_EQ(passwd(as_admin, {"-T", server().dir() + "/no-such-file"}).status, 2);
}

TEST_F(ToolAccountTest, PasswordsAskedOnTheTerminalAreNotEchoed) {
  std::string bob = person(4);
  std::string first = almanac_test::person_password(4);
  SessionOptions so;
  so.dialogue = {{"Enter LDAP Password: ", first},
                 {"Old password: ", first},
                 {"New password: ", "typed-new-pw"},
                 {"Re-enter new password: ", "typed-new-pw"}};
  SessionRun r = run_tool_in_session(
      "almanac-passwd", {"-H", server().url(), "-x", "-D", bob, "-W", "-A", "-S"}, server().dir(),
      so);
  ASSERT_EQ(r.status, 0) << r.err << "\nterminal: " << r.terminal;
  EXPECT_NE(r.terminal.find("Re-enter new password: "), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find(first), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find("typed-new-pw"), std::string::npos) << r.terminal;
  EXPECT_TRUE(binds(bob, "typed-new-pw"));

  // Two different answers to the new password change nothing.
  so.dialogue = {{"New password: ", "one"}, {"Re-enter new password: ", "other"}};
  r = run_tool_in_session("almanac-passwd",
                          {"-H", server().url(), "-x", "-D", bob, "-w", "typed-new-pw", "-S"},
                          server().dir(), so);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("do not match"), std::string::npos) << r.err;
  EXPECT_TRUE(binds(bob, "typed-new-pw"));

  // -W binds with what was typed.
  so.dialogue = {{"Enter LDAP Password: ", server().admin_password()}};
  r = run_tool_in_session("almanac-whoami",
                          {"-H", server().url(), "-x", "-D", server().admin_dn(), "-W"},
                          server().dir(), so);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ldapwhoami({"-D", server().admin_dn(), "-y",
                               file_with("admin-password", server().admin_password())}));

  // Without a terminal the tools refuse before connecting, whatever
  // standard input holds.
  so = SessionOptions();
  so.terminal = false;
  so.input = {server().admin_password() + "\n"};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-D", server().admin_dn(), "-W"}, {"-S"}, {"-A"}}) {
    std::vector<std::string> a = {"-H", "ldap://127.0.0.1:1"};
    a.insert(a.end(), args.begin(), args.end());
    r = run_tool_in_session(args[0] == "-D" ? "almanac-whoami" : "almanac-passwd", a,
                            server().dir(), so);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("no terminal to ask on"), std::string::npos) << r.err;
  }
}


#ifdef ALMANAC_HAVE_SASL
// The SASL options every tool shares, through almanac-whoami: the
// identity, password file and realm reach the mechanism, and the tool
// prints what ldapwhoami prints with the same options.
class ToolSaslTest : public almanac_test::SlapdTest<ToolSaslTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 10;
    o.sasl.enabled = true;
    return o;
  }
};

TEST_F(ToolSaslTest, SaslOptionsReachTheMechanism) {
  std::string pw = server().dir() + "/sasl-password";
  std::ofstream(pw) << almanac_test::person_password(4);
  chmod(pw.c_str(), 0600);
  const std::string realm = almanac_test::SlapdSaslOptions().realm;
  for (const char* mech : {"DIGEST-MD5", "SCRAM-SHA-256"}) {
    SCOPED_TRACE(mech);
    std::vector<std::string> args = {"-H", server().url(), "-Y", mech, "-U", almanac_test::person_uid(4),
                                     "-R", realm, "-y", pw, "-Q"};
    ToolRun r = run_tool("almanac-whoami", args, server().dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dn:" + almanac_test::person_dn(server().people(), 4) + "\n");
    std::vector<std::string> theirs = {"ldapwhoami"};
    theirs.insert(theirs.end(), args.begin(), args.end());
    std::string path = server().dir() + "/ldapwhoami.out";
    ASSERT_EQ(almanac_test::run_program(theirs, "", path), 0);
    EXPECT_EQ(r.out, almanac_test::read_whole(path));
  }
  // The certificate check moved to -o, next to the other settings.
  EXPECT_EQ(run_tool("almanac-whoami", {"-H", server().url(), "-o", "tls_reqcert=never"}, server().dir()).status,
            0);
  ToolRun bad = run_tool("almanac-whoami", {"-H", server().url(), "-o", "tls_reqcert=maybe"}, server().dir());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("never, allow, try or demand"), std::string::npos) << bad.err;
}
#endif

}  // namespace
