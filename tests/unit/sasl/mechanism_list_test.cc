// Tests of the candidate list a SASL bind chooses from.
#include "sasl/mechanism_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// assign splits the text on commas, spaces and tabs, and remaining() joins the names with single
// spaces; drop removes one whole name matched without regard to case, counts it in tried() and
// adds "name: reason" to failures(), writing "failed" for a null reason.
TEST(MechanismList, DropsNamesInAnyCaseAndRecordsWhy) {
  almanac::MechanismList l;
  ASSERT_TRUE(l.assign("  GSSAPI,GSS-SPNEGO  SCRAM-SHA-256\tDIGEST-MD5 "));
  EXPECT_STREQ(l.remaining(), "GSSAPI GSS-SPNEGO SCRAM-SHA-256 DIGEST-MD5");
  EXPECT_TRUE(l.several());
  EXPECT_STREQ(l.failures(), "");
  // Neither a prefix nor a longer name matches.
  EXPECT_FALSE(l.drop("GSS", "x"));
  EXPECT_FALSE(l.drop("GSSAPI-PLUS", "x"));
  EXPECT_EQ(l.tried(), 0);
  ASSERT_TRUE(l.drop("gss-spnego", "no ticket"));
  ASSERT_TRUE(l.drop("DIGEST-MD5", nullptr));
  ASSERT_TRUE(l.drop("GSSAPI", "no ticket either"));
  EXPECT_STREQ(l.remaining(), "SCRAM-SHA-256");
  EXPECT_EQ(l.tried(), 3);
  EXPECT_EQ(std::string(l.failures()),
            "gss-spnego: no ticket; DIGEST-MD5: failed; GSSAPI: no ticket either");
  ASSERT_TRUE(l.drop("SCRAM-SHA-256", "no password"));
  EXPECT_STREQ(l.remaining(), "");
  // The name was dropped just before, so a second drop finds nothing and returns false.
  EXPECT_FALSE(l.drop("SCRAM-SHA-256", "again"));
}

TEST(MechanismList, OneNameOrNone) {
  almanac::MechanismList l;
  ASSERT_TRUE(l.assign("EXTERNAL"));
  EXPECT_FALSE(l.several());
  // A text of only blanks and commas leaves no names, so remaining() is empty and nothing can be
  // dropped.
  ASSERT_TRUE(l.assign(" , "));
  EXPECT_FALSE(l.several());
  EXPECT_STREQ(l.remaining(), "");
  EXPECT_FALSE(l.drop("EXTERNAL", "x"));
  ASSERT_TRUE(l.assign(nullptr));
  EXPECT_STREQ(l.remaining(), "");
}

}  // namespace
