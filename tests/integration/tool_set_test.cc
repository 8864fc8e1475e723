// The update tools run as programs against real slapd servers: a change
// file applied with almanac-modify gives the same directory as ldapmodify
// on a twin, bad records are reported by line while the rest land,
// dependent records keep their order under pipelining, and delete, modrdn
// and compare behave as their ldap-utils counterparts do; progress shows
// only on a terminal, and only in a long run.

#include <gtest/gtest.h>

#include <algorithm>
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
using almanac_test::SlapdServer;
using almanac_test::ToolRun;

std::vector<std::string> admin_args(const SlapdServer& s) {
  std::string path = s.dir() + "/tool-password";
  std::ofstream(path) << s.admin_password() << "\n";
  return {"-H", s.url(), "-x", "-D", s.admin_dn(), "-y", path};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The whole directory as the admin sees it through ldapsearch.
std::string dump(const SlapdServer& s) {
  std::string out;
  EXPECT_EQ(s.ldapsearch({"-b", s.base_dn()}, &out, true), 0);
  return out;
}

bool exists(const SlapdServer& s, const std::string& dn) {
  std::string out;
  return s.ldapsearch({"-b", dn, "-s", "base", "1.1"}, &out, true) == 0;
}

class ToolSetTest : public almanac_test::SlapdTest<ToolSetTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 30;
    o.people.group_members = 5;
    return o;
  }

 protected:
  ToolRun run(const std::string& tool, const std::vector<std::string>& args,
              const std::string& input = "") {
    return run_tool(tool, with(admin_args(server()), args), server().dir(), input);
  }
  std::string person(long i) { return almanac_test::person_dn(server().people(), i); }
};

// Every change type, controls, base64 and folded values.
std::string change_file(const std::string& base) {
  std::string people = "ou=people," + base;
  return "version: 1\n"
         "\n"
         "# a new unit and someone in it\n"
         "dn: ou=lab," +
         base +
         "\n"
         "changetype: add\n"
         "objectClass: organizationalUnit\n"
         "ou: lab\n"
         "description: a description long enough to be folded by the writer of th\n"
         " is file, which is fine\n"
         "\n"
         "dn: cn=Zo\xc3\xab,ou=lab," +
         base +
         "\n"
         "control: 2.16.840.1.113730.3.4.2 false\n"
         "changetype: add\n"
         "objectClass: inetOrgPerson\n"
         "cn:: Wm/Dqw==\n"
         "sn: Z\n"
         "jpegPhoto:: /9j/AAECAwQ=\n"
         "\n"
         "dn: uid=user000001," +
         people +
         "\n"
         "control: 2.16.840.1.113730.3.4.2 true\n"
         "changetype: modify\n"
         "add: description\n"
         "description: first\n"
         "description:: c2Vjb25kIA==\n"
         "-\n"
         "replace: sn\n"
         "sn: Replaced\n"
         "-\n"
         "delete: mail\n"
         "-\n"
         "\n"
         "dn: uid=user000002," +
         people +
         "\n"
         "changetype: modrdn\n"
         "newrdn: uid=renamed2\n"
         "deleteoldrdn: 1\n"
         "newsuperior: ou=lab," +
         base +
         "\n"
         "\n"
         "dn: uid=user000003," +
         people +
         "\n"
         "changetype: moddn\n"
         "newrdn: cn=kept3\n"
         "deleteoldrdn: 0\n"
         "\n"
         "dn: uid=user000004," +
         people +
         "\n"
         "changetype: delete\n";
}

TEST_F(ToolSetTest, ChangeFileGivesTheSameDirectoryAsLdapmodify) {
  SlapdServer twin(slapd_options());
  ASSERT_TRUE(twin.start()) << twin.error();
  ASSERT_EQ(dump(twin), dump(server()));

  std::string changes = change_file(server().base_dn());
  std::string path = server().dir() + "/changes.ldif";
  std::ofstream(path, std::ios::binary) << changes;
  ToolRun r = run("almanac-modify", {"-f", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::string out;
  ASSERT_EQ(twin.ldap_tool("ldapmodify", {"-f", path}, "", &out), 0) << out;
  EXPECT_EQ(dump(server()), dump(twin));
  EXPECT_TRUE(exists(server(), "uid=renamed2,ou=lab," + server().base_dn()));
}

TEST_F(ToolSetTest, ContinuingPastBadRecordsReportsTheirLines) {
  std::string b = server().base_dn();
  std::string ldif = "dn: cn=good1," + b +
                     "\nobjectClass: organizationalRole\ncn: good1\n\n"  // lines 1-3
                     "dn: cn=bad1," +
                     b +
                     "\ncn:: ###\n\n"  // lines 5-6
                     "dn: cn=good2," +
                     b +
                     "\nobjectClass: organizationalRole\ncn: good2\n\n"  // lines 8-10
                     "dn: cn=good1," +
                     b +
                     "\nobjectClass: organizationalRole\ncn: good1\n\n"  // 12: exists
                     "dn: cn=child,cn=missing," +
                     b +
                     "\nobjectClass: organizationalRole\ncn: child\n\n"  // 16
                     "dn: cn=good3," +
                     b + "\nobjectClass: organizationalRole\ncn: good3\n";  // 20
  ToolRun r = run("almanac-add", {"-c", "-j", "4"}, ldif);
  EXPECT_EQ(r.status, LDAP_PARAM_ERROR) << r.err;  // the first error: the malformed record
  EXPECT_NE(r.err.find("line 6: the value of \"cn\" is not valid base64"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("line 12: adding new entry \"cn=good1," + b + "\": Already exists (68)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("line 16:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("matched DN: " + b), std::string::npos) << r.err;
  for (const char* cn : {"good1", "good2", "good3"})
    EXPECT_TRUE(exists(server(), std::string("cn=") + cn + "," + b));

  // Without -c the first failure stops the run; its code is the exit code.
  std::string stop = "dn: cn=good1," + b +
                     "\nobjectClass: organizationalRole\ncn: good1\n\n"
                     "dn: cn=good4," +
                     b + "\nobjectClass: organizationalRole\ncn: good4\n";
  r = run("almanac-add", {}, stop);
  EXPECT_EQ(r.status, 68) << r.err;
  EXPECT_FALSE(exists(server(), "cn=good4," + b));

  // Plain entries need -a (or almanac-add) in almanac-modify.
  r = run("almanac-modify", {}, stop);
  EXPECT_EQ(r.status, LDAP_PARAM_ERROR);
  EXPECT_NE(r.err.find("line 1: expected \"changetype:\""), std::string::npos) << r.err;
}

// A malformed base64 value refuses its whole record, by line; with -c the
// records after it are still applied, and nothing of the bad one lands.
TEST_F(ToolSetTest, MalformedBase64RecordIsSkippedWithItsLine) {
  auto replace = [](const std::string& dn, const std::string& value_line) {
    return "dn: " + dn + "\nchangetype: modify\nreplace: description\n" + value_line + "\n-\n\n";
  };
  std::string ldif = replace(person(20), "description: first") +   // lines 1-5
                     replace(person(21), "description:: QUJDA") +  // 7-11, value on 10
                     replace(person(22), "description:: QUJD");    // 13-17
  ToolRun r = run("almanac-modify", {"-c"}, ldif);
  EXPECT_EQ(r.status, LDAP_PARAM_ERROR) << r.err;
  EXPECT_NE(r.err.find("line 10: the value of \"description\" is not valid base64"),
            std::string::npos)
      << r.err;
  auto description = [&](long i) {
    std::string out;
    EXPECT_EQ(server().ldapsearch({"-b", person(i), "-s", "base", "description"}, &out, true), 0);
    return out;
  };
  EXPECT_NE(description(20).find("description: first\n"), std::string::npos);
  EXPECT_EQ(description(21).find("description: ABC"), std::string::npos);
  EXPECT_NE(description(22).find("description: ABC\n"), std::string::npos);
}

TEST_F(ToolSetTest, PipelinedRecordsKeepTheOrderTheyDependOn) {
  std::string b = server().base_dn();
  // Each unit is created and then filled, then emptied and removed again:
  // with 16 in flight, every child must wait for its parent's add and every
  // parent's delete for its children's.
  std::string ldif;
  for (int u = 0; u < 5; ++u) {
    std::string unit = "ou=unit" + std::to_string(u) + "," + b;
    ldif += "dn: " + unit + "\nchangetype: add\nobjectClass: organizationalUnit\nou: unit" +
            std::to_string(u) + "\n\n";
    for (int c = 0; c < 20; ++c) {
      ldif += "dn: cn=c" + std::to_string(c) + "," + unit +
              "\nchangetype: add\nobjectClass: organizationalRole\ncn: c" + std::to_string(c) +
              "\n\n";
    }
  }
  ToolRun r = run("almanac-modify", {"-j", "16"}, ldif);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(server(), "cn=c19,ou=unit4," + b));

  std::string removal;
  for (int u = 0; u < 5; ++u) {
    std::string unit = "ou=unit" + std::to_string(u) + "," + b;
    for (int c = 0; c < 20; ++c)
      removal += "dn: cn=c" + std::to_string(c) + "," + unit + "\nchangetype: delete\n\n";
    removal += "dn: " + unit + "\nchangetype: delete\n\n";
  }
  r = run("almanac-modify", {"-j", "16", "-v"}, removal);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("deleting entry \"ou=unit4," + b + "\""), std::string::npos);
  EXPECT_FALSE(exists(server(), "ou=unit0," + b));
}

TEST_F(ToolSetTest, DeleteModrdnAndCompare) {
  std::string b = server().base_dn();
  // compare: 6 for true, 5 for false, the error code otherwise.
  std::string uid = almanac_test::person_uid(5);
  ToolRun r = run("almanac-compare", {person(5), "uid:" + uid});
  EXPECT_EQ(r.status, LDAP_COMPARE_TRUE) << r.err;
  EXPECT_EQ(r.out, "TRUE\n");
  r = run("almanac-compare", {person(5), "uid::" + std::string("bm9ib2R5")});  // "nobody"
  EXPECT_EQ(r.status, LDAP_COMPARE_FALSE) << r.err;
  EXPECT_EQ(r.out, "FALSE\n");
  r = run("almanac-compare", {"-z", "uid=nobody,ou=people," + b, "uid:x"});
  EXPECT_EQ(r.status, LDAP_NO_SUCH_OBJECT);
  EXPECT_NE(r.err.find("matched DN: ou=people," + b), std::string::npos) << r.err;
  EXPECT_EQ(run("almanac-compare", {person(5)}).status, 2);

  // modrdn from arguments and from standard input.
  r = run("almanac-modrdn", {"-r", person(6), "uid=moved6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(server(), "uid=moved6,ou=people," + b));
  r = run("almanac-modrdn", {"-s", "ou=devices," + b}, person(7) + "\nuid=moved7\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(server(), "uid=moved7,ou=devices," + b));

  // delete: a dry run changes nothing; -r takes the subtree, children first.
  std::string groups = "ou=groups," + b;
  r = run("almanac-delete", {"-n", "-r", groups});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("!deleting entry \"cn=staff," + groups + "\""), std::string::npos) << r.out;
  EXPECT_TRUE(exists(server(), groups));
  r = run("almanac-delete", {groups});
  EXPECT_EQ(r.status, LDAP_NOT_ALLOWED_ON_NONLEAF) << r.err;
  r = run("almanac-delete", {"-r", groups});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(server(), groups));
  r = run("almanac-delete", {"-c"}, "cn=nobody," + b + "\n" + person(8) + "\n");
  EXPECT_EQ(r.status, LDAP_NO_SUCH_OBJECT);
  EXPECT_FALSE(exists(server(), person(8)));
}

TEST_F(ToolSetTest, ProgressShowsOnlyOnATerminalInALongRun) {
  std::string b = server().base_dn();
  auto records = [&](const std::string& prefix, int n) {
    std::vector<std::string> chunks;
    for (int k = 0; k < n; ++k) {
      chunks.push_back("dn: cn=" + prefix + std::to_string(k) + "," + b +
                       "\nobjectClass: organizationalRole\ncn: " + prefix + std::to_string(k) +
                       "\n\n");
    }
    return chunks;
  };
  std::vector<std::string> args = with(admin_args(server()), {"-j", "4"});

  // Records trickling in for three seconds: a long run.
  SessionOptions slow;
  slow.stderr_on_terminal = true;
  slow.input = records("slow", 30);
  slow.input_pause = 0.1;
  SessionRun r = run_tool_in_session("almanac-add", args, server().dir(), slow);
  ASSERT_EQ(r.status, 0) << r.err << r.terminal;
  EXPECT_NE(r.terminal.find("almanac-add: 30 records, "), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.back(), '\n') << r.terminal;

  // The same with standard error in a file: no progress there.
  slow.stderr_on_terminal = false;
  slow.input = records("file", 30);
  r = run_tool_in_session("almanac-add", args, server().dir(), slow);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.terminal, "");

  // A short run on a terminal: nothing either.
  SessionOptions quick;
  quick.stderr_on_terminal = true;
  quick.input = records("quick", 30);
  r = run_tool_in_session("almanac-add", args, server().dir(), quick);
  ASSERT_EQ(r.status, 0) << r.err << r.terminal;
  EXPECT_EQ(r.terminal, "");
}

TEST_F(ToolSetTest, OptionsAndConnectErrors) {
  // -n needs no server; -e and -M controls are checked before anything runs.
  std::string ldif = "dn: cn=x," + server().base_dn() + "\nchangetype: delete\n";
  ToolRun r = run_tool("almanac-modify", {"-n", "-H", "127.0.0.1:1"}, server().dir(), ldif);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "!deleting entry \"cn=x," + server().base_dn() + "\"\n");
  EXPECT_EQ(run_tool("almanac-modify", {"-e", "frobnicate"}, server().dir()).status, 2);
  EXPECT_EQ(run_tool("almanac-modify", {"-j", "0"}, server().dir()).status, 2);
  EXPECT_EQ(run_tool("almanac-delete", {"-q"}, server().dir()).status, 2);
  r = run_tool("almanac-modify", {"-h"}, server().dir());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-j N"), std::string::npos);

  // A critical control the server does not know fails the operation.
  r = run("almanac-modify", {"-e", "!1.2.3.4.5.6"}, ldif);
  EXPECT_EQ(r.status, LDAP_UNAVAILABLE_CRITICAL_EXTENSION) << r.err;

  // No server: code 91 and why.
  int dead = almanac_test::free_port();
  r = run_tool("almanac-add",
               {"-H", "ldap://127.0.0.1:" + std::to_string(dead), "-w", "secret-word"},
               server().dir(), ldif);
  EXPECT_EQ(r.status, LDAP_CONNECT_ERROR);
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(dead) + ": connection refused"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("secret-word"), std::string::npos);
}

}  // namespace
