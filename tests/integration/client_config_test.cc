// The tools' client configuration reader: the lines it takes and the ones
// it reports with file and line, the order of the sources and which one
// wins, LDAPNOINIT, user-only keys, and files that cannot be read. The
// sources are given to it (system file, environment), so nothing here
// depends on this machine's /etc/ldap/ldap.conf or the caller's home.

#include "common/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using almanac_tools::ClientConfig;
using almanac_tools::ConfigSources;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool mentions(const std::vector<std::string>& lines, const std::string& piece) {
  return joined(lines).find(piece) != std::string::npos;
}

TEST(ClientConfig, ReadsKeyValueLinesAndReportsBadOnesByFileAndLine) {
  const std::string text =
      "# comment\n"
      "\n"
      "   # indented comment\n"
      "uri ldap://a.example.com  ldap://b.example.com:1389   \n"  // any case; trailing blanks go
      "BASE\tdc=example,dc=com\r\n"                               // tab; CRLF
      "BOGUS something\n"                                         // 6: unknown
      "TLS_CIPHER_SUITE HIGH\n"                                   // 7: known elsewhere: a note
      "DEREF\n"                                                   // 8: no value
      "SIZELIMIT 1\x01"
      "2\n"                                     // 9: control character
      "=x y\n"                                  // 10: not a key
      + std::string("TIMELIMIT 5\0 6\n", 15) +  // 11: NUL byte
      "\xff\xfe garbage\n"                      // 12: binary garbage
      + "NETWORK_TIMEOUT " + std::string(almanac_tools::kConfigLineLimit, '7') + "\n"  // 13
      + "SASL_MECH EXTERNAL";  // 14: no final newline
  ClientConfig c;
  almanac_tools::read_config_text(text, "f", false, &c);
  using namespace almanac_tools;
  EXPECT_EQ(c.values[kConfigUri].value, "ldap://a.example.com  ldap://b.example.com:1389");
  EXPECT_EQ(c.values[kConfigUri].origin, "f:4");
  EXPECT_EQ(c.values[kConfigBase].value, "dc=example,dc=com");
  EXPECT_EQ(c.values[kConfigSaslMech].value, "EXTERNAL");
  EXPECT_EQ(c.values[kConfigSaslMech].origin, "f:14");
  for (int k : {kConfigDeref, kConfigSizeLimit, kConfigTimeLimit, kConfigNetworkTimeout})
    EXPECT_FALSE(c.values[k].set) << config_key_name(k);
  const std::vector<std::string> expected = {
      "f:6: unknown key BOGUS; left out",
      "f:8: DEREF has no value; left out",
      "f:9: the value of SIZELIMIT holds control characters; left out",
      "f:10: not a \"KEY value\" line (\"=x y\"); left out",
      "f:11: the value of TIMELIMIT holds a NUL byte; left out",
      "f:12: not a \"KEY value\" line (\"\\xff\\xfe garbage\"); left out",
      "f:13: line longer than 16384 bytes; left out",
  };
  EXPECT_EQ(c.problems, expected);
  EXPECT_EQ(c.notes, std::vector<std::string>{"f:7: TLS_CIPHER_SUITE is not used by these tools"});
}

TEST(ClientConfig, UserOnlyKeysAreLeftOutOfSystemFiles) {
  const std::string text =
      "BINDDN cn=x\nTLS_CERT c.pem\nTLS_KEY k.pem\nSASL_AUTHCID a\n"
      "SASL_AUTHZID dn:b\nBASE dc=x\n";
  ClientConfig system;
  almanac_tools::read_config_text(text, "sys", true, &system);
  ClientConfig user;
  almanac_tools::read_config_text(text, "usr", false, &user);
  for (int k = 0; k < almanac_tools::kConfigKeyCount; ++k) {
    bool user_only = almanac_tools::config_key_is_user_only(k);
    EXPECT_EQ(user.values[k].set, user_only || k == almanac_tools::kConfigBase);
    EXPECT_EQ(system.values[k].set, k == almanac_tools::kConfigBase);
  }
  EXPECT_TRUE(system.problems.empty());
  EXPECT_EQ(system.notes.size(), 5u);
  EXPECT_TRUE(mentions(system.notes, "sys:1: BINDDN is taken from a user's files only"));
}

// A home, a working directory and a system file of its own, and an
// environment in a map.
class ConfigSourcesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/almanac-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    cwd_ = root_ + "/cwd";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_cwd_ = here;
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    env_["HOME"] = home_;
  }
  void TearDown() override {
    (void)!chdir(old_cwd_.c_str());
    std::string command = "rm -rf '" + root_ + "'";
    (void)!std::system(command.c_str());
  }

  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  ClientConfig load() {
    ConfigSources s;
    s.system_files = {root_ + "/missing/ldap.conf", root_ + "/ldap.conf"};
    s.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    s.privileged = privileged_;
    ClientConfig c;
    almanac_tools::load_client_config(s, &c);
    return c;
  }

  std::string root_, home_, cwd_, old_cwd_;
  std::map<std::string, std::string> env_;
  bool privileged_ = false;
};

TEST_F(ConfigSourcesTest, LaterSourcesWinInTheOrderOtherToolsUse) {
  // Each source sets BASE to its own name and one key no later source sets.
  struct Source {
    std::string path;  // empty: the environment
    const char* own_key;
  };
  write(root_ + "/ldap.conf", "BASE system\nURI ldap://system\n");
  write(home_ + "/ldaprc", "BASE home-ldaprc\nBINDDN cn=home\n");
  write(home_ + "/.ldaprc", "BASE home-dot-ldaprc\nDEREF always\n");
  write(cwd_ + "/ldaprc", "BASE cwd-ldaprc\nSIZELIMIT 7\n");
  write(root_ + "/alt.conf", "BASE ldapconf\nTIMELIMIT 8\n");
  env_["LDAPCONF"] = root_ + "/alt.conf";
  write(home_ + "/myrc", "BASE home-ldaprc-named\n");
  write(home_ + "/.myrc", "BASE home-dot-ldaprc-named\nTIMEOUT 9\n");
  write(cwd_ + "/myrc", "BASE cwd-ldaprc-named\nREFERRALS off\n");
  env_["LDAPRC"] = "myrc";
  env_["LDAPSASL_MECH"] = "EXTERNAL";
  using namespace almanac_tools;

  ClientConfig c = load();
  EXPECT_EQ(c.files_read,
            (std::vector<std::string>{root_ + "/ldap.conf", home_ + "/ldaprc", home_ + "/.ldaprc",
                                      "./ldaprc", root_ + "/alt.conf", home_ + "/myrc",
                                      home_ + "/.myrc", "./myrc"}));
  EXPECT_EQ(c.values[kConfigBase].value, "cwd-ldaprc-named");
  EXPECT_EQ(c.values[kConfigBase].origin, "./myrc:1");
  EXPECT_EQ(c.values[kConfigUri].value, "ldap://system");
  EXPECT_EQ(c.values[kConfigBindDn].value, "cn=home");
  EXPECT_EQ(c.values[kConfigDeref].origin, home_ + "/.ldaprc:2");
  EXPECT_EQ(c.values[kConfigSizeLimit].value, "7");
  EXPECT_EQ(c.values[kConfigTimeLimit].origin, root_ + "/alt.conf:2");
  EXPECT_EQ(c.values[kConfigTimeout].value, "9");
  EXPECT_EQ(c.values[kConfigReferrals].value, "off");
  EXPECT_EQ(c.values[kConfigSaslMech].origin, "LDAPSASL_MECH");
  EXPECT_EQ(c.variables, std::vector<std::string>{"LDAPSASL_MECH"});
  EXPECT_TRUE(c.problems.empty()) << joined(c.problems);

  // The environment beats every file.
  env_["LDAPBASE"] = "environment";
  EXPECT_EQ(load().values[kConfigBase].value, "environment");
  // LDAPCONF beats the user's ldaprc files, the LDAPRC ones beat LDAPCONF.
  env_.erase("LDAPBASE");
  env_.erase("LDAPRC");
  EXPECT_EQ(load().values[kConfigBase].value, "ldapconf");
  env_.erase("LDAPCONF");
  EXPECT_EQ(load().values[kConfigBase].value, "cwd-ldaprc");
  // A program with another user's rights reads the system file only.
  env_["LDAPBASE"] = "environment";
  privileged_ = true;
  ClientConfig p = load();
  EXPECT_EQ(p.values[kConfigBase].value, "system");
  EXPECT_EQ(p.files_read, std::vector<std::string>{root_ + "/ldap.conf"});
  // LDAPNOINIT: nothing at all, whatever its value.
  privileged_ = false;
  env_["LDAPNOINIT"] = "";
  ClientConfig none = load();
  EXPECT_TRUE(none.disabled);
  EXPECT_TRUE(none.files_read.empty());
  for (const auto& v : none.values) EXPECT_FALSE(v.set);
}

TEST_F(ConfigSourcesTest, FilesThatCannotBeReadAreReportedAndPassedOver) {
  ASSERT_EQ(mkdir((home_ + "/ldaprc").c_str(), 0700), 0);  // a directory
  write(home_ + "/.ldaprc", std::string(almanac_tools::kConfigFileLimit + 1, '#'));
  env_["LDAPCONF"] = root_ + "/no-such.conf";
  write(cwd_ + "/ldaprc", "BASE still-read\n");
  env_["LDAPURI"] = "ldap://x\n";  // a variable with a line end
  ClientConfig c = load();
  EXPECT_EQ(c.values[almanac_tools::kConfigBase].value, "still-read");
  EXPECT_FALSE(c.values[almanac_tools::kConfigUri].set);
  EXPECT_TRUE(mentions(c.problems, "cannot read " + home_ + "/ldaprc: is a directory"));
  EXPECT_TRUE(mentions(c.problems, "cannot read " + home_ + "/.ldaprc: larger than 1024 KiB"));
  EXPECT_TRUE(
      mentions(c.problems, "LDAPCONF names " + root_ + "/no-such.conf, which does not exist"));
  EXPECT_TRUE(mentions(c.problems, "the value of LDAPURI holds control characters"));
  if (geteuid() != 0) {  // root reads any file
    write(root_ + "/ldap.conf", "BASE x\n");
    ASSERT_EQ(chmod((root_ + "/ldap.conf").c_str(), 0), 0);
    EXPECT_TRUE(
        mentions(load().problems, "cannot read " + root_ + "/ldap.conf: Permission denied"));
  }
}

}  // namespace
