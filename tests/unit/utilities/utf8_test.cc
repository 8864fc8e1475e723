// Tests of the UTF-8 character functions: how far a character reaches over
// well-formed, cut-short and stray bytes, decoding, stepping backwards,
// classification and tokenising.

#include <ldap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct LengthCase {
  const char* text;
  int length;
};

TEST(Utf8Len, StopsAtTheFirstByteThatIsNotAContinuation) {
  const LengthCase cases[] = {
      {"A", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3\x41", 1},              // cut short by an ASCII letter
      {"\xE2\x82", 2},              // cut short by the terminating NUL
      {"\x80\x80\x41", 2},          // stray continuation bytes form one character
      {"\x80\x80\x80\x80\x80\x80\x80", 6},  // ... of at most six bytes
      {"\xC3\xA9\xA9", 2},          // no more than the lead byte allows
      {"\xFC\x80\x80\x80\x80\x80\x80", 6},
      {"", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ldap_utf8len(c.text), c.length) << testing::PrintToString(std::string(c.text));
    char* text = const_cast<char*>(c.text);
    EXPECT_EQ(ldap_utf8next(text), text + c.length);
  }
}

struct DecodeCase {
  const char* text;
  uint32_t value;
  int advance;
};

TEST(Utf8Getcc, DecodesAndAdvancesPastTheCharacter) {
  const DecodeCase cases[] = {
      {"a", 0x61, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", 0, 2},             // over-long forms come back as computed
      {"\xE2\x82x", 0x82, 2},         // cut short: what was gathered so far
      {"\x80\x81", 0x01, 2},          // a continuation byte in lead position
      {"\xF4\x90\x80\x80", 0x110000, 4},  // beyond the last code point
  };
  for (const auto& c : cases) {
    const char* cursor = c.text;
    EXPECT_EQ(ldap_utf8getcc(&cursor), c.value) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(cursor - c.text, c.advance);
  }
}

TEST(Utf8Prev, FindsTheLeadByteWithinSixBytes) {
  char euro[] = "x\xE2\x82\xAC";
  EXPECT_EQ(ldap_utf8prev(euro + 4), euro + 1);
  EXPECT_EQ(ldap_utf8prev(euro + 1), euro);
  // Seven continuation bytes: the search gives up six bytes back.
  char stray[] = "x\x80\x80\x80\x80\x80\x80\x80";
  EXPECT_EQ(ldap_utf8prev(stray + 8), stray + 2);
}

TEST(Utf8Copy, CopiesOneCharacterWithoutNul) {
  char dst[8];
  std::memset(dst, 'z', sizeof dst);
  EXPECT_EQ(ldap_utf8copy(dst, "\xE2\x82\xAC!"), 3);
  EXPECT_EQ(std::string(dst, 4), "\xE2\x82\xAC" "z");
}

TEST(Utf8Characters, CountsCharactersNotBytes) {
  EXPECT_EQ(ldap_utf8characters("a\xC3\xA9" "b"), 3u);
  EXPECT_EQ(ldap_utf8characters(""), 0u);
  EXPECT_EQ(ldap_utf8characters("\xE2\x82"), 1u);  // cut short at the end
}

TEST(Utf8Classify, AsciiClassesLookOnlyAtTheFirstByte) {
  EXPECT_EQ(ldap_utf8isalnum("a"), 1);
  EXPECT_EQ(ldap_utf8isalnum("7"), 1);
  EXPECT_EQ(ldap_utf8isalnum("_"), 0);
  EXPECT_EQ(ldap_utf8isalpha("Z"), 1);
  EXPECT_EQ(ldap_utf8isalpha("1"), 0);
  EXPECT_EQ(ldap_utf8isdigit("9"), 1);
  EXPECT_EQ(ldap_utf8isdigit("a"), 0);
  EXPECT_EQ(ldap_utf8isxdigit("f"), 1);
  EXPECT_EQ(ldap_utf8isxdigit("F"), 1);
  EXPECT_EQ(ldap_utf8isxdigit("g"), 0);
  EXPECT_EQ(ldap_utf8isalpha("\xC3\xA9"), 0);  // no letters beyond ASCII
  EXPECT_EQ(ldap_utf8isalnum("\xC3\xA9"), 0);
}

TEST(Utf8IsSpace, KnowsTheListedSpacesOnly) {
  const char* spaces[] = {" ", "\t", "\n", "\r", "\x0B", "\x0C", "\xC2\x80", "\xE2\x80\x80",
                          "\xE2\x80\x8A", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  for (const char* s : spaces) EXPECT_EQ(ldap_utf8isspace(s), 1) << testing::PrintToString(std::string(s));
  const char* others[] = {"a", "", "\xC2\xA0", "\xE2\x80\x8B", "\xE2\x80", "\xE3\x80\x81", "\xC2"};
  for (const char* s : others) EXPECT_EQ(ldap_utf8isspace(s), 0) << testing::PrintToString(std::string(s));
}

TEST(Utf8Strtok, SplitsAtDelimitersAndSkipsRuns) {
  char text[] = ",,a,,bc,";
  char* last = nullptr;
  char* t = ldap_utf8strtok_r(text, ",", &last);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  t = ldap_utf8strtok_r(nullptr, ",", &last);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "bc");
  EXPECT_EQ(ldap_utf8strtok_r(nullptr, ",", &last), nullptr);
  EXPECT_EQ(last, nullptr);
  EXPECT_EQ(ldap_utf8strtok_r(nullptr, ",", &last), nullptr);

  char plain[] = "a,b";
  EXPECT_STREQ(ldap_utf8strtok_r(plain, ",", &last), "a");
  EXPECT_STREQ(ldap_utf8strtok_r(nullptr, ",", &last), "b");
  EXPECT_EQ(last, nullptr);

  char commas[] = ",,";
  EXPECT_EQ(ldap_utf8strtok_r(commas, ",", &last), nullptr);
  EXPECT_EQ(last, nullptr);
}

TEST(Utf8Strtok, MultiByteDelimiterLeavesItsTrailingByte) {
  // U+00B7 (C2 B7) as the delimiter; the first byte becomes the NUL.
  char text[] = "x\xC2\xB7y";
  char* last = nullptr;
  EXPECT_STREQ(ldap_utf8strtok_r(text, "\xC2\xB7", &last), "x");
  EXPECT_EQ(last, text + 3);
  EXPECT_EQ(text[1], '\0');
  EXPECT_EQ(static_cast<unsigned char>(text[2]), 0xB7);
  EXPECT_STREQ(ldap_utf8strtok_r(nullptr, "\xC2\xB7", &last), "y");
}

TEST(Utf8Strtok, MultiByteCharacterIsNotSplitByItsBytes) {
  // The delimiter 0xA9 as a character is U+00A9; the byte A9 inside C3 A9
  // (U+00E9) must not cut the text.
  char text[] = "\xC3\xA9t\xC3\xA9";
  char* last = nullptr;
  EXPECT_STREQ(ldap_utf8strtok_r(text, "\xC2\xA9", &last), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(last, nullptr);
}

}  // namespace
