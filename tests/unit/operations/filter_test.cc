// The filter parser: a table of filter texts and the exact bytes they must
// encode to, and the texts that must be refused.

#include "operations/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "lber.h"

namespace {

// A tiny independent TLV builder for the expected bytes (short lengths
// only, which is all these fixtures need).
std::string tlv(unsigned tag, const std::string& content) {
  // The length is a single byte, so content over 255 bytes would wrap; for example tlv(0x04, "cn")
  // gives 04 02 63 6e.
  std::string out;
  out += static_cast<char>(tag);
  out += static_cast<char>(content.size());
  return out + content;
}
std::string str(const std::string& s) { return tlv(0x04, s); }
std::string ava(unsigned tag, const std::string& attr, const std::string& value) {
  return tlv(tag, str(attr) + str(value));
}
// Attribute and value as two 0x04 strings under tag 0xa3.
std::string eq(const std::string& attr, const std::string& value) { return ava(0xa3, attr, value); }
const std::string kTrue("\x01\x01\xff", 3);
const std::string kFalse("\x01\x01\x00", 3);
// Copies the TRUE or FALSE encoding and replaces its tag, so boolean(0x84, true) gives 84 01 ff.
std::string boolean(unsigned tag, bool v) {
  std::string b = v ? kTrue : kFalse;
  b[0] = static_cast<char>(tag);
  return b;
}

// Encodes text into a DER element and returns the bytes, or "REFUSED".
std::string encode(const std::string& text) {
  BerElement* ber = ber_alloc_t(1);
  EXPECT_NE(ber, nullptr);
  std::string out = "REFUSED";
  // encode_filter returns 0 on success; any other result leaves "REFUSED" as the answer.
  if (almanac::encode_filter(ber, text.c_str()) == 0) {
    struct berval* bv = nullptr;
    EXPECT_EQ(ber_flatten(ber, &bv), 0);
    // The flattened element is copied into the string and the berval freed straight away.
    out.assign(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
  }
  ber_free(ber, 1);
  return out;
}

// Turns bytes into spaced hex so a failing comparison prints readable bytes, for example
// "\x04\x02" gives "04 02 ".
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

struct Case {
  const char* text;
  std::string bytes;
};

// The table shows that unparenthesised text is accepted, outer whitespace is dropped, an
// incomplete escape at the end is dropped ("a\\4" gives "a"), repeated stars add no empty piece,
// stars are literal in ~=, and the extensible boolean is always sent, false when dn is absent.
TEST(FilterEncode, EncodesEveryChoiceAndEscape) {
  const Case cases[] = {
      {"(objectclass=*)", tlv(0x87, "objectclass")},
      {"(cn=x)", eq("cn", "x")},
      {"cn=x", eq("cn", "x")},
      {"  (cn=x)  ", eq("cn", "x")},
      {"(cn=x y)", eq("cn", "x y")},
      {"(cn= x)", eq("cn", " x")},
      {"(cn=x )", eq("cn", "x ")},
      {"(cn=)", eq("cn", "")},
      {"(cn=a=b)", eq("cn", "a=b")},
      {"(cn;lang-en=x)", eq("cn;lang-en", "x")},
      {"(1.2.3=x)", eq("1.2.3", "x")},
      // New and old escapes give the same bytes.
      {"(cn=a\\2ab)", eq("cn", "a*b")},
      {"(cn=a\\*b)", eq("cn", "a*b")},
      {"(cn=\\28x\\29)", eq("cn", "(x)")},
      {"(cn=a\\)b)", eq("cn", "a)b")},
      {"(cn=\\00)", eq("cn", std::string("\0", 1))},
      {"(cn=\\ff\\C3\\A9)", eq("cn", "\xff\xc3\xa9")},
      {"(cn=\\\\)", eq("cn", "\\")},
      {"cn=a\\", eq("cn", "a")},
      {"(cn=a\\4)", eq("cn", "a")},
      {"(cn=\xc3\xa9)", eq("cn", "\xc3\xa9")},
      {"(cn>=5)", ava(0xa5, "cn", "5")},
      {"(cn<=5)", ava(0xa6, "cn", "5")},
      {"(cn~=smith)", ava(0xa8, "cn", "smith")},
      {"(cn~=a*b)", ava(0xa8, "cn", "a*b")},
      {"(cn=a*b)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x80, "a") + tlv(0x82, "b")))},
      {"(cn=a*b*c)",
       tlv(0xa4, str("cn") + tlv(0x30, tlv(0x80, "a") + tlv(0x81, "b") + tlv(0x82, "c")))},
      {"(cn=*b*)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x81, "b")))},
      {"(cn=a*)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x80, "a")))},
      {"(cn=*a)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x82, "a")))},
      {"(cn=*a**b*)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x81, "a") + tlv(0x81, "b")))},
      {"(cn=\\2a*x\\2A*)", tlv(0xa4, str("cn") + tlv(0x30, tlv(0x80, "*") + tlv(0x81, "x*")))},
      {"(cn:dn:=x)", tlv(0xa9, tlv(0x82, "cn") + tlv(0x83, "x") + boolean(0x84, true))},
      {"(cn:DN:=x)", tlv(0xa9, tlv(0x82, "cn") + tlv(0x83, "x") + boolean(0x84, true))},
      {"(:2.5.13.5:=x)", tlv(0xa9, tlv(0x81, "2.5.13.5") + tlv(0x83, "x") + boolean(0x84, false))},
      {"(cn:2.5.13.5:=x)",
       tlv(0xa9, tlv(0x81, "2.5.13.5") + tlv(0x82, "cn") + tlv(0x83, "x") + boolean(0x84, false))},
      {"(cn:dn:2.5.13.5:=\\41)",
       tlv(0xa9, tlv(0x81, "2.5.13.5") + tlv(0x82, "cn") + tlv(0x83, "A") + boolean(0x84, true))},
      {"(:dn:2.5.13.5:=x)",
       tlv(0xa9, tlv(0x81, "2.5.13.5") + tlv(0x83, "x") + boolean(0x84, true))},
      {"(&)", tlv(0xa0, "")},
      {"  (a=1)  ", eq("a", "1")},
      {"(&(a=1)(b=2))", tlv(0xa0, eq("a", "1") + eq("b", "2"))},
      {"(|(a=1)(b=2))", tlv(0xa1, eq("a", "1") + eq("b", "2"))},
      {"(!(a=1))", tlv(0xa2, eq("a", "1"))},
      {"(!(a=1)(b=2))", tlv(0xa2, eq("a", "1") + eq("b", "2"))},
      {"(&(objectClass=person)(|(sn=x)(cn=y*)))",
       tlv(0xa0, eq("objectClass", "person") +
                     tlv(0xa1, eq("sn", "x") + tlv(0xa4, str("cn") + tlv(0x30, tlv(0x80, "y")))))},
      {"(& \n\t(a=1)\r\n (b=2) )", tlv(0xa0, eq("a", "1") + eq("b", "2"))},
      {"(&(cn=\\29)(sn=\\28))", tlv(0xa0, eq("cn", ")") + eq("sn", "("))},
  };
  // Both sides go through hex so a failing case shows the bytes next to each other.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(encode(c.text)), hex(c.bytes)) << "filter: " << c.text;
  }
}

TEST(FilterEncode, RefusesMalformedText) {
  // Refused: empty or blank text, unbalanced parentheses, a missing or spaced operator, a
  // non-ASCII attribute, a bad hex escape, an empty or unknown matching part, and a set whose
  // member is not parenthesised.
  const char* refused[] = {
      "",
      "   ",
      "(",
      "(cn=x",
      "(cn=a))",
      "(&(cn=a)",
      ")",
      "(cn)",
      "cn",
      "(cn =x)",
      "(c n=x)",
      "(cn*=x)",
      "(\xc3\xa9=x)",
      "(cn=\\4g)",
      "(cn=a*\\4g)",
      "(cn:=x)",
      "(cn:foo:2.5.13.5:=x)",
      "(&x=1)",
      "(&a(b=1))",
      "(cn=\\4g*)",
      "(!(cn=x)",
      "(cn=a\\)",
      "(|(a=1)(b=2)))",
      // One filter per text: two would make a request no server can read.
      "(a=1)(b=2)",
      "(a=1) (b=2)",
      "(a=1) b=2",
  };
  for (const char* text : refused) {
    EXPECT_EQ(encode(text), "REFUSED") << "filter: " << text;
  }
}

// 100 nested ANDs must still be encoded.
TEST(FilterEncode, BoundsNestingDepth) {
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += "(&";
  ok += "(a=1)";
  for (int i = 0; i < 100; ++i) ok += ")";
  EXPECT_NE(encode(ok), "REFUSED");

  // Far deeper than any real filter: refused instead of exhausting the
  // stack.
  std::string deep;
  // 10000 nested NOTs are refused instead of recursing that deep.
  for (int i = 0; i < 10000; ++i) deep += "(!";
  deep += "(a=1)";
  for (int i = 0; i < 10000; ++i) deep += ")";
  EXPECT_EQ(encode(deep), "REFUSED");
}

TEST(FilterEncode, StopsAtTheTerminatorOfAnUnclosedFilter) {
  // The bytes after the NUL hold what would close the filter; the parser
  // must not look at them.
  const char buffer[] = "(cn=x\0)";
  BerElement* ber = ber_alloc_t(1);
  EXPECT_EQ(almanac::encode_filter(ber, buffer), -1);
  ber_free(ber, 1);
}

}  // namespace
