// Tests of the configuration line tokenizer: line ends, comments, quotes,
// blanks, END, buffers without a final NUL, and memory failures.

#include "utilities/config_tokenizer.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/hook_install.h"

namespace {

using Lines = std::vector<std::vector<std::string>>;

// Tokenizes text whole; an empty vector stands for a 0 result (END, a
// blank line) that did not end the buffer.
Lines tokenize(const std::string& text) {
  almanac::ConfigCursor cursor{text.data(), text.size()};
  Lines lines;
  while (cursor.left > 0) {
    char** tokens = nullptr;
    int n = almanac::tokenize_config_line(cursor, &tokens);
    EXPECT_GE(n, 0);
    std::vector<std::string> line;
    for (int i = 0; i < n; ++i) line.emplace_back(tokens[i]);
    if (n > 0) {
      EXPECT_EQ(tokens[n], nullptr);
    } else {
      EXPECT_EQ(tokens, nullptr);
    }
    ldap_value_free(tokens);
    if (n == 0 && cursor.left == 0) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(ConfigTokenizer, SplitsLinesIntoTokens) {
  struct Case {
    std::string text;
    Lines want;
  } cases[] = {
      {"a b\tc", {{"a", "b", "c"}}},
      {"  lead  and   trail  ", {{"lead", "and", "trail"}}},
      {"one\ntwo\r\nthree\rfour\n\rfive", {{"one"}, {"two"}, {"three"}, {"four"}, {"five"}}},
      // Two like terminators end two lines: the empty line between is skipped.
      {"a\n\nb\r\rc\r\n\r\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"# comment\nx\n#another\n", {{"x"}}},
      {"x # not a comment", {{"x", "#", "not", "a", "comment"}}},
      {"\"quoted blanks\" plain", {{"quoted blanks", "plain"}}},
      {"a\"b c\"d e", {{"ab cd", "e"}}},
      {"\"\" \"\"", {{"", ""}}},
      {"\"unterminated quote", {{"unterminated quote"}}},
      {"back\\slash \\(kept\\)", {{"back\\slash", "\\(kept\\)"}}},
      {"x\nEND\ny", {{"x"}, {}, {"y"}}},
      {"x\nend\ny", {{"x"}, {}, {"y"}}},
      {"x\n\"END\"\ny", {{"x"}, {}, {"y"}}},
      {"x\nEND more\n", {{"x"}, {"END", "more"}}},
      {"x\n   \t \ny", {{"x"}, {}, {"y"}}},
      // U+3000, an ideographic space, separates like a blank.
      {"a\xE3\x80\x80"
       "b",
       {{"a", "b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(ConfigTokenizer, EndsAtTheBufferWithoutReadingPastIt) {
  // The line's last byte is the buffer's last byte; a copy on the heap
  // without a NUL lets the sanitizers catch any read beyond it.
  const char text[] = "alpha \"beta";
  std::vector<char> exact(text, text + sizeof text - 1);
  almanac::ConfigCursor cursor{exact.data(), exact.size()};
  char** tokens = nullptr;
  ASSERT_EQ(almanac::tokenize_config_line(cursor, &tokens), 2);
  EXPECT_STREQ(tokens[1], "beta");
  ldap_value_free(tokens);
  EXPECT_EQ(almanac::tokenize_config_line(cursor, &tokens), 0);
  EXPECT_EQ(tokens, nullptr);
}

TEST(ConfigTokenizer, AMemoryFailureGivesMinusOneAndLeaksNothing) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  const std::string text = "one \"two three\" four";
  long points = almanac_test::alloc_sweep([&](long) {
    almanac::ConfigCursor cursor{text.data(), text.size()};
    char** tokens = nullptr;
    int n = almanac::tokenize_config_line(cursor, &tokens);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(tokens, nullptr);
    } else {
      EXPECT_EQ(n, 3);
    }
    ldap_value_free(tokens);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(points, 3);
}

TEST(ConfigTokenizer, KeywordsCompareWithoutCase) {
  EXPECT_TRUE(almanac::config_keyword_is("VerSion", "version"));
  EXPECT_FALSE(almanac::config_keyword_is("versions", "version"));
  EXPECT_FALSE(almanac::config_keyword_is("", "version"));
}

}  // namespace
