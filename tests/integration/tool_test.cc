// almanac-search run as a program against a real slapd: its LDIF holds
// exactly what the server holds, limits and errors give clear messages and
// the documented exit codes, and the password never appears in its output.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/ldif_writer.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"
#include "tool_runner.h"

namespace {

using almanac_test::ToolRun;

class ToolTest : public almanac_test::SlapdTest<ToolTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 2000;
    return o;
  }

 protected:
  std::string password_file() {
    std::string path = server().dir() + "/tool-password";
    std::ofstream(path) << server().admin_password() << "\n";
    return path;
  }

  ToolRun run(const std::vector<std::string>& args) {
    return almanac_test::run_tool("almanac-search", args, server().dir());
  }

  std::vector<std::string> admin_args() {
    return {"-H", server().url(),  "-D", server().admin_dn(),
            "-y", password_file(), "-b", server().base_dn()};
  }
};

TEST_F(ToolTest, LdifOutputHoldsExactlyWhatTheServerHolds) {
  ToolRun r = run(admin_args());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<almanac_test::LdifEntry> entries;
  std::string why;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries, &why)) << why;
  almanac_test::NormalEntries expected;
  ASSERT_TRUE(server().read_all(&expected, &why)) << why;
  EXPECT_EQ(entries.size(), expected.size());
  EXPECT_TRUE(almanac_test::normalise(entries) == expected);

  // Folded at 76 columns, and binary values in base64.
  std::istringstream lines(r.out);
  std::string line;
  bool saw_base64 = false;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), almanac_tools::kLdifLineWidth) << line;
    if (line.rfind("jpegPhoto:: ", 0) == 0) saw_base64 = true;
  }
  EXPECT_TRUE(saw_base64);
  EXPECT_EQ(r.err.find(server().admin_password()), std::string::npos);
  EXPECT_EQ(r.out.find(server().admin_password()), std::string::npos);
}

TEST_F(ToolTest, FilterAttributesTypesOnlyAndHostLists) {
  // A dead first host is skipped; the second answers.
  std::string hosts =
      "127.0.0.1:" + std::to_string(almanac_test::free_port()) + " " + server().host();
  ToolRun r = run({"-H", hosts, "-x", "-b", server().base_dn(), "(uid=user00000*)", "uid", "sn"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  ASSERT_EQ(entries.size(), 10u);
  for (const auto& e : entries) {
    for (const auto& [type, value] : e.attrs) EXPECT_TRUE(type == "uid" || type == "sn") << type;
  }

  r = run({"-H", server().url(), "-A", "-s", "base", "-b",
           almanac_test::person_dn(server().people(), 1)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nuid\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("uid:"), std::string::npos);
}

TEST_F(ToolTest, LimitsAndErrorsGiveCodesAndMessages) {
  std::vector<std::string> args = admin_args();
  args.insert(args.end(), {"-z", "3", "(objectClass=person)"});
  ToolRun r = run(args);
  EXPECT_EQ(r.status, 4);
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_NE(r.err.find("(4)"), std::string::npos) << r.err;

  r = run({"-H", server().url(), "-b", "ou=nowhere," + server().base_dn()});
  EXPECT_EQ(r.status, 32);
  EXPECT_NE(r.err.find("matched DN: " + server().base_dn()), std::string::npos) << r.err;

  std::string wrong = server().dir() + "/wrong-password";
  std::ofstream(wrong) << "not-the-password\n";
  r = run({"-H", server().url(), "-D", server().admin_dn(), "-y", wrong, "-v"});
  EXPECT_EQ(r.status, 49);
  EXPECT_NE(r.err.find("bind failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);

  r = run({"-H", server().url(), "(cn=\\4g)"});
  EXPECT_EQ(r.status, 87);
  EXPECT_NE(r.err.find("filter"), std::string::npos) << r.err;

  r = run({"-H", "127.0.0.1:" + std::to_string(almanac_test::free_port())});
  EXPECT_EQ(r.status, 91) << r.err;

  EXPECT_EQ(run({"-q"}).status, 2);
  EXPECT_EQ(run({"-s", "deep"}).status, 2);
  EXPECT_EQ(run({"-y", server().dir() + "/no-such-file"}).status, 2);
}

TEST_F(ToolTest, VerboseReportsProgressOnStandardError) {
  std::vector<std::string> args = admin_args();
  args.insert(args.begin(), "-v");
  ToolRun r = run(args);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("1000 entries"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("entries in all"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("entries"), std::string::npos);
}

TEST(LdifWriter, ChoosesBase64AndFolds) {
  struct Case {
    std::string value;
    bool base64;
  };
  const Case cases[] = {
      {"plain text", false}, {" leading space", true},
      {":colon", true},      {"<less", true},
      {"trailing ", true},   {"a\nb", true},
      {"a\rb", true},        {std::string("a\0b", 3), true},
      {"caf\xc3\xa9", true}, {"inner: colon", false},
      {"x<y", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(almanac_tools::ldif_needs_base64(c.value.data(), c.value.size()), c.base64)
        << c.value;
  }
  EXPECT_EQ(almanac_tools::base64_encode("Man", 3), "TWFu");
  EXPECT_EQ(almanac_tools::base64_encode("Ma", 2), "TWE=");
  EXPECT_EQ(almanac_tools::base64_encode("M", 1), "TQ==");

  std::string out;
  std::string value(200, 'v');
  almanac_tools::ldif_append_value(&out, "description", value.data(), value.size());
  std::istringstream lines(out);
  std::string line;
  std::string joined;
  bool first = true;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 76u);
    if (!first) {
      ASSERT_EQ(line[0], ' ');
      line.erase(0, 1);
    }
    joined += line;
    first = false;
  }
  EXPECT_EQ(joined, "description: " + value);
}

}  // namespace
