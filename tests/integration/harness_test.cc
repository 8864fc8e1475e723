// Self-tests of the test harness: the slapd fixture, the data generator,
// the harness's own BER encoder and the fake server. Other suites trust
// these pieces, so each is checked against an outside view (ldapsearch,
// slapcat) or against hand-written bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ber_bytes.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

// Two servers at once, one with generated people, the other referring to
// it; both checked through ldapsearch.
TEST(HarnessSlapd, TwoServersServeTheirOwnData) {
  SlapdServer b;
  b.options().people.count = 50;
  SlapdServer a;
  a.options().ldif = "dn: ou=remote,dc=example,dc=com\nobjectClass: referral\n"
                     "objectClass: extensibleObject\nou: remote\nref: " +
                     b.url() + "/ou=people,dc=example,dc=com\n";
  ASSERT_NE(a.port(), b.port());
  ASSERT_TRUE(b.start()) << b.error();
  ASSERT_TRUE(a.start()) << a.error();

  std::string out;
  ASSERT_EQ(b.ldapsearch({"-b", b.base_dn(), "(uid=user000007)", "uid", "cn"}, &out), 0) << out;
  EXPECT_NE(out.find("dn: " + person_dn(b.people(), 7)), std::string::npos) << out;

  // userPassword is readable by the administrator only.
  ASSERT_EQ(b.ldapsearch({"-b", person_dn(b.people(), 7), "-s", "base", "userPassword"}, &out), 0);
  EXPECT_EQ(out.find("userPassword"), std::string::npos) << out;
  ASSERT_EQ(b.ldapsearch({"-b", person_dn(b.people(), 7), "-s", "base", "userPassword"}, &out, true), 0);
  std::vector<LdifEntry> got;
  ASSERT_TRUE(parse_ldif(out, &got));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].attrs.size(), 1u);
  EXPECT_EQ(got[0].attrs[0].second, person_password(7));

  // A holds only its suffix and the referral; a base search on the referral
  // object answers with code 10 (ldapsearch exits with it).
  EXPECT_EQ(a.ldapsearch({"-b", "ou=remote,dc=example,dc=com", "-s", "base"}, &out), 10) << out;
  EXPECT_NE(out.find(b.url()), std::string::npos) << out;

  if (b.has_ipv6()) {
    EXPECT_EQ(run_program({"ldapsearch", "-x", "-LLL", "-H", b.url6(), "-b", b.base_dn(), "-s",
                           "base", "dn"},
                          "", b.dir() + "/v6.out"),
              0);
  }
}

// The server's view through ldapsearch equals the generated LDIF, binary
// photos and UTF-8 names included, and slapcat agrees.
class HarnessData : public SlapdTest<HarnessData> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 300;
    o.people.seed = 7;
    return o;
  }
};

TEST_F(HarnessData, ServerHoldsExactlyTheGeneratedEntries) {
  PeopleSet set = server().people();
  set.with_suffix_entry = false;
  std::vector<LdifEntry> generated;
  std::string why;
  ASSERT_TRUE(parse_ldif(people_ldif(set), &generated, &why)) << why;
  ASSERT_EQ(static_cast<long>(generated.size()), total_entries(set));
  NormalEntries expected = normalise(generated);

  NormalEntries seen;
  ASSERT_TRUE(server().read_all(&seen, &why)) << why;
  seen.erase(server().base_dn());
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);

  std::string cat;
  ASSERT_EQ(server().slapcat(&cat), 0) << cat;
  std::vector<LdifEntry> dumped;
  ASSERT_TRUE(parse_ldif(cat, &dumped, &why)) << why;
  NormalEntries from_cat = normalise(dumped);
  from_cat.erase(server().base_dn());
  EXPECT_TRUE(from_cat == expected);

  // The generator really produced photos and UTF-8 values.
  long photos = 0, utf8 = 0;
  for (const auto& [dn, attrs] : expected) {
    if (attrs.count("jpegphoto")) {
      ++photos;
      EXPECT_EQ(attrs.at("jpegphoto")[0].size(), 2048u);
    }
    auto sn = attrs.find("sn");
    if (sn != attrs.end() && sn->second[0].find('\xc3') != std::string::npos) ++utf8;
  }
  EXPECT_GT(photos, 10);
  EXPECT_LT(photos, 60);
  EXPECT_GT(utf8, 0);
}

TEST_F(HarnessData, StopAndStartKeepsPortAndData) {
  int port = server().port();
  server().stop();
  EXPECT_FALSE(server().running());
  ASSERT_TRUE(server().start()) << server().error();
  EXPECT_EQ(server().port(), port);
  std::string out;
  EXPECT_EQ(server().ldapsearch({"-b", person_dn(server().people(), 3), "-s", "base", "dn"}, &out), 0)
      << out;
}

TEST(HarnessLdif, GeneratorIsDeterministicAndReadable) {
  PeopleSet set;
  set.count = 40;
  set.with_suffix_entry = true;
  std::string one = people_ldif(set);
  EXPECT_EQ(one, people_ldif(set));
  set.seed = 2;
  EXPECT_NE(one, people_ldif(set));

  std::vector<LdifEntry> entries;
  std::string why;
  ASSERT_TRUE(parse_ldif(one, &entries, &why)) << why;
  EXPECT_EQ(static_cast<long>(entries.size()), total_entries(set));
  for (const std::string& line : {std::string(" leading"), std::string("trailing "),
                                  std::string(":colon"), std::string("<angle"),
                                  std::string("nul\0inside", 10), std::string("\xff\xfe"),
                                  std::string("line\nbreak"), std::string(200, 'x')}) {
    std::vector<LdifEntry> back;
    ASSERT_TRUE(parse_ldif("dn: cn=x\n" + ldif_line("description", line), &back, &why)) << why;
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].attrs.size(), 1u);
    EXPECT_EQ(back[0].attrs[0].second, line);
  }
}

}  // namespace
}  // namespace almanac_test
