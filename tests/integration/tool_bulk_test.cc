// The tools against ldap-utils on 10,000 generated people: loading them
// with almanac-add into an empty server gives the same directory as
// slapadd did, and a paged almanac-search through a server size limit of
// 500 prints exactly what ldapsearch prints.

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
using almanac_test::SlapdServer;
using almanac_test::ToolRun;

constexpr long kPeople = 10000;

// Entries of an LDIF dump in a fixed order: the order a server lists them
// in follows the order it stored them, which concurrent adds may change.
std::vector<std::string> entry_blocks(const std::string& ldif) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (pos < ldif.size()) {
    size_t end = ldif.find("\n\n", pos);
    if (end == std::string::npos) end = ldif.size();
    if (end > pos) blocks.push_back(ldif.substr(pos, end - pos));
    pos = end + 2;
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

class ToolBulkTest : public almanac_test::SlapdTest<ToolBulkTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = kPeople;
    // Anonymous searches get at most 500 entries, except page by page.
    o.database_config.push_back(
        "limits anonymous size.soft=500 size.hard=500 size.pr=500 size.prtotal=unlimited");
    return o;
  }
};

TEST_F(ToolBulkTest, LoadingWithAlmanacAddGivesTheSameDirectory) {
  almanac_test::SlapdOptions empty;
  SlapdServer target(empty);
  ASSERT_TRUE(target.start()) << target.error();
  std::string path = target.dir() + "/people.ldif";
  ASSERT_TRUE(almanac_test::write_people_ldif(server().people(), path));
  std::string password = target.dir() + "/tool-password";
  std::ofstream(password) << target.admin_password() << "\n";

  ToolRun r = run_tool(
      "almanac-add",
      {"-H", target.url(), "-D", target.admin_dn(), "-y", password, "-j", "16", "-f", path},
      target.dir());
  ASSERT_EQ(r.status, 0) << r.err;

  std::string want;
  std::string got;
  ASSERT_EQ(server().ldapsearch({"-b", server().base_dn()}, &want, true), 0);
  ASSERT_EQ(target.ldapsearch({"-b", target.base_dn()}, &got, true), 0);
  std::vector<std::string> want_blocks = entry_blocks(want);
  std::vector<std::string> got_blocks = entry_blocks(got);
  EXPECT_EQ(got_blocks.size(),
            static_cast<size_t>(almanac_test::total_entries(server().people()) + 1));
  EXPECT_TRUE(got_blocks == want_blocks);
  EXPECT_NE(got.find("jpegPhoto:: "), std::string::npos);
}

TEST_F(ToolBulkTest, PagedSearchThroughASizeLimitMatchesLdapsearch) {
  std::string people = almanac_test::people_dn(server().people());
  // Without pages the limit holds.
  ToolRun r =
      run_tool("almanac-search",
               {"-H", server().url(), "-b", people, "(objectClass=person)", "1.1"}, server().dir());
  EXPECT_EQ(r.status, LDAP_SIZELIMIT_EXCEEDED) << r.err;

  // Both fold lines at 78 columns here (ldapsearch's own width).
  r = run_tool("almanac-search",
               {"-H", server().url(), "-LLL", "-o", "ldif-wrap=78", "-E", "pr=200/noprompt", "-b",
                people, "(objectClass=person)"},
               server().dir());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out_path = server().dir() + "/ldapsearch.out";
  int status = almanac_test::run_program({"ldapsearch", "-x", "-LLL", "-H", server().url(), "-E",
                                          "pr=200/noprompt", "-b", people, "(objectClass=person)"},
                                         "", out_path);
  ASSERT_EQ(status, 0) << almanac_test::read_whole(out_path).substr(0, 500);
  // ldapsearch notes each page's cookie in a comment even with -LLL;
  // almanac-search keeps -LLL free of comments.
  std::string want;
  {
    std::string raw = almanac_test::read_whole(out_path);
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t end = raw.find('\n', pos);
      end = end == std::string::npos ? raw.size() : end + 1;
      if (raw.compare(pos, 16, "# pagedresults: ") != 0) want.append(raw, pos, end - pos);
      pos = end;
    }
  }
  std::vector<almanac_test::LdifEntry> entries;
  ASSERT_TRUE(almanac_test::parse_ldif(r.out, &entries));
  EXPECT_EQ(entries.size(), static_cast<size_t>(kPeople));
  // The first line that differs, if any.
  size_t at = 0;
  while (at < r.out.size() && at < want.size() && r.out[at] == want[at]) ++at;
  size_t line_start = r.out.rfind('\n', at == 0 ? 0 : at - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  EXPECT_TRUE(r.out == want) << "almanac-search and ldapsearch differ at byte " << at << ":\n"
                             << r.out.substr(line_start, 100) << "\n--- ldapsearch:\n"
                             << want.substr(line_start, 100);
}

}  // namespace
