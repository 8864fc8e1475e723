// Compiles an arbitrary pattern and matches it against an arbitrary
// subject. The input is the pattern, a NUL byte, then the subject.
//
// Backtracking over many repetitions is polynomial with a high degree in
// the subject's length, so inputs are kept small and patterns with more
// than three repetitions are not matched: a slow pattern is the
// configuration's problem, while a crash or an out-of-bounds read is ours.
// An empty pattern matches with the one compiled before it, so it counts
// as that pattern's repetitions.

#include <cstdint>
#include <cstring>
#include <string>

#include "utilities/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string pattern = input.substr(0, nul);
  std::string subject = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  if (subject.size() > 64) subject.resize(64);

  static size_t compiled_repetitions = 0;
  size_t repetitions = 0;
  for (char c : pattern) repetitions += (c == '*' || c == '+') ? 1 : 0;

  const char* error = almanac::pattern_compile(pattern.c_str());
  if (error == nullptr && !pattern.empty()) compiled_repetitions = repetitions;
  if (error == nullptr && compiled_repetitions <= 3) (void)almanac::pattern_match(subject.c_str());
  return 0;
}
