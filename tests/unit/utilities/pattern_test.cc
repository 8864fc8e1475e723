// Tests of the ed-style pattern engine: what patterns match, the fixed
// error texts, the remembered previous pattern, and concurrent use.

#include "utilities/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using almanac::pattern_compile;
using almanac::pattern_compile_match;
using almanac::pattern_match;

struct MatchCase {
  const char* pattern;
  const char* subject;
  int expected;
};

TEST(Pattern, MatchesTheClassicDialect) {
  const MatchCase cases[] = {
      // Anchors and any-character repetition.
      {"^a.*z$", "abcz", 1},
      {"^a.*z$", "abczz", 1},
      {"^a.*z$", "abcza", 0},
      {"^a.*z$", "xabcz", 0},
      {"b$", "ab", 1},
      {"a^b", "a^b", 1},   // '^' not first is ordinary
      {"a$b", "a$b", 1},   // '$' not last is ordinary
      // Sets, ranges and inversion.
      {"[^0-9]+", "123a45", 1},
      {"[^0-9]+", "12345", 0},
      {"[^0-9]", "\xC3\xA9", 0},  // bytes above 0x7F are never members
      {"^[a-c]*$", "abcabc", 1},
      {"^[a-c]*$", "abcd", 0},
      {"[]x]", "]", 1},
      {"[-x]", "-", 1},
      {"[a-]", "-", 1},
      {"^[0-9][0-9]*$", "2026", 1},
      // Repetitions.
      {"x*", "", 1},
      {"^ab+c", "ac", 0},
      {"^ab+c", "abbbc", 1},
      {"^a**b$", "aaab", 1},
      {"^a+*b$", "b", 0},  // a further '*' after '+' adds nothing
      // Groups and back-references.
      {"\\(ab\\)\\1", "abab", 1},
      {"\\(ab\\)\\1", "abac", 0},
      {"^\\(a*\\)b\\1$", "aabaa", 1},
      {"^\\(a*\\)b\\1$", "aaba", 0},
      // Word boundaries.
      {"\\<cat\\>", "the cat sat", 1},
      {"\\<cat\\>", "concatenate", 0},
      {"\\<cat", "cat", 1},
      {"cat\\>", "bobcat", 1},
      // Escaped specials, and the first-character shortcut.
      {"a\\.b", "a.b", 1},
      {"a\\.b", "axb", 0},
      {"\\*", "*", 1},
      {"q", "", 0},
      {"c", "abc", 1},
      {".", "", 0},
      {"^$", "", 1},
      {"$", "x", 0},  // the end is only tried where a character could start
  };
  for (const auto& c : cases) {
    ASSERT_EQ(pattern_compile(c.pattern), nullptr) << c.pattern;
    EXPECT_EQ(pattern_match(c.subject), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Pattern, ReportsEachCompileErrorText) {
  struct ErrorCase {
    const char* pattern;
    const char* error;
  };
  const ErrorCase cases[] = {
      {"*a", "Empty closure"},
      {"+a", "Empty closure"},
      {"^*", "Illegal closure"},
      {"\\(*\\)", "Illegal closure"},
      {"\\<*", "Illegal closure"},
      {"[abc", "Missing ]"},
      {"[^", "Missing ]"},
      {"\\(a", "Unmatched \\("},
      {"a\\)", "Unmatched \\)"},
      {"\\(\\)", "Null pattern inside \\(\\)"},
      {"\\<\\>", "Null pattern inside \\<\\>"},
      {"\\(a\\2\\)", "Undetermined reference"},
      {"\\(a\\1\\)", "Cyclical reference"},
      {"\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\)", "Too many \\(\\) pairs"},
  };
  for (const auto& c : cases) {
    const char* error = pattern_compile(c.pattern);
    ASSERT_NE(error, nullptr) << c.pattern;
    EXPECT_STREQ(error, c.error) << c.pattern;
    EXPECT_EQ(pattern_match("anything"), 0) << c.pattern;
  }
  // Nine groups are allowed, and a reference to a closed outer group works.
  EXPECT_EQ(pattern_compile("\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\9"), nullptr);
  EXPECT_EQ(pattern_match("abcdefghii"), 1);
}

TEST(Pattern, EmptyPatternReusesThePreviousProgram) {
  ASSERT_EQ(pattern_compile("^ab"), nullptr);
  EXPECT_EQ(pattern_compile(""), nullptr);
  EXPECT_EQ(pattern_compile(nullptr), nullptr);
  EXPECT_EQ(pattern_match("abc"), 1);
  EXPECT_EQ(pattern_match("cab"), 0);

  EXPECT_STREQ(pattern_compile("[x"), "Missing ]");
  EXPECT_STREQ(pattern_compile(""), "No previous regular expression");
  EXPECT_EQ(pattern_match("abc"), 0);
}

TEST(Pattern, TrailingBackslashStandsForItself) {
  ASSERT_EQ(pattern_compile("a\\"), nullptr);
  EXPECT_EQ(pattern_match("xa\\"), 1);
  EXPECT_EQ(pattern_match("a"), 0);
}

TEST(Pattern, RefusesProgramsBeyondTheSizeLimit) {
  // Each literal costs two bytes, so 600 of them cannot fit in 1024.
  std::string too_long(600, 'a');
  EXPECT_STREQ(pattern_compile(too_long.c_str()), almanac::kPatternTooLong);
  std::string fits(500, 'a');
  EXPECT_EQ(pattern_compile(fits.c_str()), nullptr);
  EXPECT_EQ(pattern_match(std::string(501, 'a').c_str()), 1);
  // Repetitions near the limit must not write past it either.
  std::string sets;
  while (sets.size() < 400) sets += "[a-z]+";
  EXPECT_STREQ(pattern_compile(sets.c_str()), almanac::kPatternTooLong);
}

// Threads compiling and matching different patterns at once must never
// corrupt the shared program: each combined call sees its own pattern.
TEST(Pattern, ConcurrentCompileAndMatchStayConsistent) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string pattern = "^x" + std::to_string(t) + "\\(y*\\)\\1$";
      std::string good = "x" + std::to_string(t) + "yyyy";
      std::string bad = "x" + std::to_string((t + 1) % 4) + "yyyy";
      for (int i = 0; i < 2000; ++i) {
        int matched = -1;
        if (pattern_compile_match(pattern.c_str(), good.c_str(), &matched) != nullptr || matched != 1) ++wrong[t];
        if (pattern_compile_match(pattern.c_str(), bad.c_str(), &matched) != nullptr || matched != 0) ++wrong[t];
        // The separate calls may interleave with other threads, but must
        // stay memory-safe.
        (void)pattern_compile(pattern.c_str());
        (void)pattern_match(good.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
