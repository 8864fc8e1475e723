// almanac-search run as a program against a real slapd: its LDIF holds
// exactly what the server holds, server-sorted output equals ldapsearch's,
// values written to files (-F) read back whole, limits and errors give
// clear messages and the documented exit codes, and the password never
// appears in its output.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/ldif_writer.h"
#include "common/ldif_reader.h"
#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"
#include "tool_runner.h"

namespace {

using almanac_test::ToolRun;

// Each test shares one slapd server set up by slapd_options; run starts almanac-search in the
// server's directory through run_tool, so the tool gets no client configuration and no standard
// input.
class ToolTest : public almanac_test::SlapdTest<ToolTest> {
 public:
  // Two thousand people give the verbose test enough entries to pass its "1000 entries" progress
  // line; sorting support is needed for the server-sorted test, whose sort control is critical.
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 2000;
    o.enable_sort_and_vlv();
    return o;
  }

 protected:
  // Rewritten on every call; the password travels only through this file and -y, so the tests can
  // look for it in the tool's streams.
  std::string password_file() {
    std::string path = server().dir() + "/tool-password";
    std::ofstream(path) << server().admin_password() << "\n";
    return path;
  }

  ToolRun run(const std::vector<std::string>& args) {
    return almanac_test::run_tool("almanac-search", args, server().dir());
  }

  // Admin bind plus the base DN, with the password file written again on each call.
  std::vector<std::string> admin_args() {
    return {"-H", server().url(),  "-D", server().admin_dn(),
            "-y", password_file(), "-b", server().base_dn()};
  }
};

TEST_F(ToolTest, LdifOutputHoldsExactlyWhatTheServerHolds) {
  // The output is parsed and compared, normalised, with everything the server reads back; the size
  // check stands apart from the normalised comparison.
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
    // Each physical line, continuation lines included, must fit the writer's width; a line
    // starting "jpegPhoto:: " shows that binary values were base64-encoded.
    EXPECT_LE(line.size(), almanac_tools::kLdifLineWidth) << line;
    if (line.rfind("jpegPhoto:: ", 0) == 0) saw_base64 = true;
  }
  EXPECT_TRUE(saw_base64);
  // The password read through -y must appear in neither stream.
  EXPECT_EQ(r.err.find(server().admin_password()), std::string::npos);
  EXPECT_EQ(r.out.find(server().admin_password()), std::string::npos);
}

TEST_F(ToolTest, FilterAttributesTypesOnlyAndHostLists) {
  // A dead first host is skipped; the second answers.
  std::string hosts =
      "127.0.0.1:" + std::to_string(almanac_test::free_port()) + " " + server().host();
  // The -H value is a space-separated list whose first host is a free local port, so the tool must
  // move on to the second; only uid and sn are requested.
  ToolRun r = run({"-H", hosts, "-x", "-b", server().base_dn(), "(uid=user00000*)", "uid", "sn"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  ASSERT_EQ(entries.size(), 10u);
  for (const auto& e : entries) {
    for (const auto& [type, value] : e.attrs) EXPECT_TRUE(type == "uid" || type == "sn") << type;
  }

  // -A asks for types only, so "uid" stands alone on its line and no "uid:" value line appears.
  r = run({"-H", server().url(), "-A", "-s", "base", "-b",
           almanac_test::person_dn(server().people(), 1)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nuid\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("uid:"), std::string::npos);
}

TEST_F(ToolTest, ServerSortedOutputEqualsLdapsearch) {
  std::string people = almanac_test::people_dn(server().people());
  // The same filter, base and attributes serve both tools; the unsorted run is kept to prove that
  // each sort really reorders.
  std::vector<std::string> common = {"-H", server().url(), "-o", "ldif-wrap=no", "-b", people,
                                     "(uid=user0001*)", "sn", "givenName", "uid"};
  ToolRun unsorted = run(common);
  ASSERT_EQ(unsorted.status, 0) << unsorted.err;
  struct Case {
    std::vector<std::string> keys;  // almanac-search -S ...
    const char* sss;                // ldapsearch -E sss=...
  };
  // sn, givenName and uid have no ordering of their own: the keys name
  // caseIgnoreOrderingMatch.
  const Case cases[] = {{{"sn:2.5.13.3"}, "sn:2.5.13.3"},
                        {{"-sn:2.5.13.3", "givenName:2.5.13.3"}, "-sn:2.5.13.3/givenName:2.5.13.3"},
                        {{"givenName:2.5.13.3", "-uid:2.5.13.3"}, "givenName:2.5.13.3/-uid:2.5.13.3"}};
  for (const Case& c : cases) {
    std::vector<std::string> args;
    // almanac-search takes one -S per key, while ldapsearch joins the keys with '/'; a leading '-'
    // reverses a key, and "!sss=" makes ldapsearch's control critical as well.
    for (const std::string& k : c.keys) args.insert(args.end(), {"-S", k});
    args.insert(args.end(), common.begin(), common.end());
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << c.sss << ": " << r.err;
    std::string want;
    ASSERT_EQ(server().ldapsearch({"-E", std::string("!sss=") + c.sss, "-b", people,
                                   "(uid=user0001*)", "sn", "givenName", "uid"},
                                  &want),
              0)
        << c.sss << ": " << want;
    // ldapsearch notes the sort result in a comment even with -LLL.
    std::string kept;
    std::istringstream lines(want);
    std::string line;
    // Only the sortResult comment lines are dropped, so every entry line must match exactly.
    while (std::getline(lines, line)) {
      if (line.rfind("# sortResult:", 0) != 0) kept += line + "\n";
    }
    EXPECT_EQ(r.out, kept) << c.sss;
    // Without this check a sort that changed nothing could still equal ldapsearch by chance.
    EXPECT_NE(r.out, unsorted.out) << c.sss;
  }

  // Keys the library cannot read are refused before anything is sent.
  ToolRun r = run({"-H", "ldap://127.0.0.1:1", "-S", ":2.5.13.3"});
  // A key with no attribute name is refused with usage code 2 before any connection, so the
  // unreachable port 1 is never contacted.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad sort keys"), std::string::npos) << r.err;
  // An attribute the server cannot sort by: its refusal (the control is
  // critical), not unsorted entries.
  r = run({"-H", server().url(), "-S", "sn", "-b", people, "(uid=user0001*)"});
  // sn without an ordering rule is refused by the server with inappropriate matching, and nothing
  // is printed.
  EXPECT_EQ(r.status, LDAP_INAPPROPRIATE_MATCHING) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, ValuesWrittenToFilesStayInTheDirectoryAndReadBack) {
  // A directory whose name needs escaping in a URL, given relative to the
  // working directory: the URLs printed are still absolute and readable.
  std::string dir = server().dir() + "/values 100%";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The path is made relative by climbing from the working directory to the root: one "../" for
  // each '/' that is not the last character, so "/a/b" gives "../../", then the directory without
  // its leading '/'. The child inherits this working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string relative;
  for (const char* p = cwd; *p != '\0'; ++p) {
    if (*p == '/' && p[1] != '\0') relative += "../";
  }
  relative += dir.substr(1);

  std::vector<std::string> args = admin_args();
  args.insert(args.end(),
              {"-F", relative, "(uid=user0000*)"});
  ToolRun r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Every value that is not plain text (the photos among them) went to a
  // file.
  EXPECT_NE(r.out.find("jpegPhoto:< file://"), std::string::npos) << r.out.substr(0, 2000);
  // No "::" line may remain: every value that would have needed base64 went to a file.
  EXPECT_EQ(r.out.find(":: "), std::string::npos);

  // Every file is in the directory, and reading the output back (the URLs
  // followed) gives exactly what the server holds.
  size_t files = 0;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  // Every file in the directory carries the tool's prefix, and the file count must equal the URL
  // count: one file per value and no strays.
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_EQ(name.rfind("almanac-search-", 0), 0u) << name;
    ++files;
  }
  closedir(d);
  size_t urls = 0;
  for (size_t at = r.out.find(":< file://"); at != std::string::npos;
       at = r.out.find(":< file://", at + 1)) {
    ++urls;
  }
  EXPECT_EQ(files, urls);
  EXPECT_GE(urls, 1u);

  almanac_tools::LdifReader reader(std::string_view(r.out));
  almanac_tools::LdifRecord record;
  std::vector<almanac_test::LdifEntry> entries;
  int got;
  // next returns 1 for each record and 0 at the clean end; any other value stops the loop, and the
  // assert shows the reader's error.
  while ((got = reader.next(&record)) == 1) {
    almanac_test::LdifEntry e;
    e.dn = record.dn;
    e.attrs = record.attrs;
    entries.push_back(e);
  }
  ASSERT_EQ(got, 0) << reader.error();
  ASSERT_GE(entries.size(), 99u);
  std::string want;
  ASSERT_EQ(server().ldapsearch({"-b", server().base_dn(),
                                 "(uid=user0000*)"},
                                &want, true),
            0);
  std::vector<almanac_test::LdifEntry> expected;
  ASSERT_TRUE(almanac_test::parse_ldif(want, &expected));
  // Both sides are normalised, so order and layout do not matter, only the contents read back from
  // the files.
  EXPECT_TRUE(almanac_test::normalise(entries) == almanac_test::normalise(expected));

  // A directory that is not there is a usage error, before any search.
  args = admin_args();
  // A missing -F directory is a usage error (2), and nothing is written.
  args.insert(args.end(), {"-F", dir + "/missing"});
  r = run(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, LimitsAndErrorsGiveCodesAndMessages) {
  std::vector<std::string> args = admin_args();
  // A size limit of 3: the tool still prints the three entries it got but exits with result code 4
  // (size limit exceeded) and names it on standard error.
  args.insert(args.end(), {"-z", "3", "(objectClass=person)"});
  ToolRun r = run(args);
  EXPECT_EQ(r.status, 4);
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_NE(r.err.find("(4)"), std::string::npos) << r.err;

  // A base below the suffix gives noSuchObject (32) together with the matched DN the server
  // reports.
  r = run({"-H", server().url(), "-b", "ou=nowhere," + server().base_dn()});
  EXPECT_EQ(r.status, 32);
  EXPECT_NE(r.err.find("matched DN: " + server().base_dn()), std::string::npos) << r.err;

  std::string wrong = server().dir() + "/wrong-password";
  std::ofstream(wrong) << "not-the-password\n";
  // A wrong password gives invalidCredentials (49), and even with -v the password is not echoed.
  r = run({"-H", server().url(), "-D", server().admin_dn(), "-y", wrong, "-v"});
  EXPECT_EQ(r.status, 49);
  EXPECT_NE(r.err.find("bind failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);

  // "\4g" is not a valid hex escape, so the filter is rejected locally with the filter error (87).
  r = run({"-H", server().url(), "(cn=\\4g)"});
  EXPECT_EQ(r.status, 87);
  EXPECT_NE(r.err.find("filter"), std::string::npos) << r.err;

  // A host:port with no scheme and nothing listening gives the connect error (91).
  r = run({"-H", "127.0.0.1:" + std::to_string(almanac_test::free_port())});
  EXPECT_EQ(r.status, 91) << r.err;

  // Each of these is a usage error (2): an unknown option, an unknown scope, an unreadable
  // password file.
  EXPECT_EQ(run({"-q"}).status, 2);
  EXPECT_EQ(run({"-s", "deep"}).status, 2);
  EXPECT_EQ(run({"-y", server().dir() + "/no-such-file"}).status, 2);
}

TEST_F(ToolTest, VerboseReportsProgressOnStandardError) {
  std::vector<std::string> args = admin_args();
  args.insert(args.begin(), "-v");
  ToolRun r = run(args);
  ASSERT_EQ(r.status, 0);
  // Progress and the final count go to standard error only; standard output stays pure LDIF.
  EXPECT_NE(r.err.find("1000 entries"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("entries in all"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("entries"), std::string::npos);
}

TEST(LdifWriter, ChoosesBase64AndFolds) {
  struct Case {
    std::string value;
    bool base64;
  };
  // The cases show the rule: a leading space, ':' or '<', a trailing space, CR, LF, NUL or a
  // non-ASCII byte forces base64; ':' or '<' inside the value and the empty value do not.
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
  // Three bytes give four characters; two and one bytes are padded with one and two '='.
  EXPECT_EQ(almanac_tools::base64_encode("Man", 3), "TWFu");
  EXPECT_EQ(almanac_tools::base64_encode("Ma", 2), "TWE=");
  EXPECT_EQ(almanac_tools::base64_encode("M", 1), "TQ==");

  std::string out;
  // "description: " plus 200 characters is 213; one line holds at most 76 and each continuation
  // only 75 after its space, so the value needs at least three lines.
  std::string value(200, 'v');
  almanac_tools::ldif_append_value(&out, "description", value.data(), value.size());
  std::istringstream lines(out);
  std::string line;
  std::string joined;
  bool first = true;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 76u);
    if (!first) {
      // Each continuation line starts with one space, which is removed before joining, so the join
      // must give back the unfolded line.
      ASSERT_EQ(line[0], ' ');
      line.erase(0, 1);
    }
    joined += line;
    first = false;
  }
  EXPECT_EQ(joined, "description: " + value);
}

}  // namespace
