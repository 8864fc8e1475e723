// Tests of the text form of SASL security properties.
#include "sasl/secprops.h"

#include <gtest/gtest.h>

namespace {

using almanac::SecurityProperties;

// Keywords match without regard to case, as NOACTIVE and NoDict show. Fields a text does not set
// keep min_ssf 0, max_ssf 0x7fffffff and max_buffer 0x10000, and "none" clears the flags set
// before it, so "noplain,none,maxbufsize=4096" gives flags 0 with buffer 4096.
TEST(SecurityProperties, ReadsEveryKeyword) {
  const struct {
    const char* text;
    unsigned min_ssf;
    unsigned max_ssf;
    unsigned max_buffer;
    unsigned flags;
  } cases[] = {
      {"none", 0, 0x7fffffff, 0x10000, 0},
      {"minssf=56,maxssf=256,noplain,noanonymous", 56, 256, 0x10000,
       almanac::kSecNoPlain | almanac::kSecNoAnonymous},
      {"NOACTIVE,NoDict,forwardsec,passcred", 0, 0x7fffffff, 0x10000,
       almanac::kSecNoActive | almanac::kSecNoDictionary | almanac::kSecForwardSecrecy |
           almanac::kSecPassCredentials},
      {"noplain,none,maxbufsize=4096", 0, 0x7fffffff, 4096, 0},
      {"maxssf=0", 0, 0, 0x10000, 0},
      {"minssf=2147483647", 0x7fffffff, 0x7fffffff, 0x10000, 0},
  };
  for (const auto& c : cases) {
    SecurityProperties p;
    // Each message names the text that failed, because the loop gives no case index.
    ASSERT_TRUE(almanac::parse_security_properties(c.text, &p)) << c.text;
    EXPECT_EQ(p.min_ssf, c.min_ssf) << c.text;
    EXPECT_EQ(p.max_ssf, c.max_ssf) << c.text;
    EXPECT_EQ(p.max_buffer, c.max_buffer) << c.text;
    EXPECT_EQ(p.flags, c.flags) << c.text;
  }
}

TEST(SecurityProperties, RefusesMalformedLists) {
  // Refused: empty items from stray commas, a keyword without '=' or value, a sign or trailing
  // characters in a number, values past 2147483647, unknown or lengthened keywords, and a leading
  // blank.
  for (const char* text :
       {"", ",", "noplain,", ",noplain", "noplain,,nodict", "minssf", "minssf=", "minssf=-1",
        "minssf=1x", "minssf=2147483648", "minssf=99999999999999999999", "noplainx", "plain",
        "minssf 5", " noplain"}) {
    SecurityProperties p;
    EXPECT_FALSE(almanac::parse_security_properties(text, &p)) << text;
  }
  SecurityProperties p;
  EXPECT_FALSE(almanac::parse_security_properties(nullptr, &p));
}

}  // namespace
