// The small ed-style regular-expression engine behind the filter
// configuration: a compiler that turns a pattern into a compact program and
// a backtracking matcher that runs it against a string.
//
// The compiled program is process-wide: a pattern compiled by one caller
// stays current for the next, and an empty pattern reuses it. A mutex
// serialises compiling and matching, so threads that share the engine can
// never see a half-written program; callers that need their own pattern to
// be the one matched, whatever other threads do, use pattern_compile_match.
//
// Costs: compiling is linear in the pattern. Matching is linear for a
// pattern without repetitions, but every "*" or "+" may retry the rest of
// the pattern at each shorter run, so k repetitions over a string of n
// characters can cost on the order of n^(k+1) steps (".*.*.*x" against a
// long string without an x is the slow case). Recursion depth is bounded by
// the number of repetitions, which the 1024-byte program limit caps at 256.
#ifndef ALMANAC_UTILITIES_PATTERN_H
#define ALMANAC_UTILITIES_PATTERN_H

namespace almanac {

// Compiles pattern into the current program. Returns null on success, else
// a fixed error text (never to be freed); any error leaves no valid
// program. A null or empty pattern keeps the current program when it is
// valid and otherwise gives "No previous regular expression".
[[nodiscard]] const char* pattern_compile(const char* pattern) noexcept;

// Returns 1 when the current program matches somewhere in subject, else 0.
// A null subject is read as the empty string.
[[nodiscard]] int pattern_match(const char* subject) noexcept;

// Compiles pattern and matches it against subject under one hold of the
// engine's lock. Returns the compile error (and leaves *matched 0), or null
// with *matched set to the result of the match.
[[nodiscard]] const char* pattern_compile_match(const char* pattern, const char* subject,
                                                int* matched) noexcept;

// The error text for a pattern whose program would not fit the 1024-byte
// limit.
extern const char* const kPatternTooLong;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_PATTERN_H
