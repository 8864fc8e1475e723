// The line tokenizer shared by the readers of display templates, search
// preferences and filter configuration. It walks a buffer line by line,
// skipping comments and empty lines, and splits each line into tokens at
// blanks, with double quotes grouping blanks into a token. A backslash is
// an ordinary character: filter configurations hold patterns and filter
// templates whose backslashes must reach the reader unchanged.
//
// The buffer need not end in a NUL and may hold NUL bytes; each line is
// copied into a terminated scratch line before it is looked at, so the
// character functions never read past the buffer.
#ifndef ALMANAC_UTILITIES_CONFIG_TOKENIZER_H
#define ALMANAC_UTILITIES_CONFIG_TOKENIZER_H

#include <cstddef>

namespace almanac {

// Where the next line starts and how many bytes are left.
struct ConfigCursor {
  const char* next;
  size_t left;
};

// Reads the next line that is neither empty nor a comment (first byte "#").
// Returns the number of tokens, with *tokens a new null-terminated array of
// new strings (ldap_value_free). Returns 0 with *tokens null at the end of
// the buffer, for a line of blanks only and for a line whose only token is
// END (any case): each ends a section. Returns -1 with *tokens null when
// memory runs out.
[[nodiscard]] int tokenize_config_line(ConfigCursor& cursor, char*** tokens) noexcept;

// One tokenized line that frees its tokens when read over or destroyed.
class ConfigLine {
 public:
  ConfigLine() noexcept = default;
  ConfigLine(const ConfigLine&) = delete;
  ConfigLine& operator=(const ConfigLine&) = delete;
  ~ConfigLine();
  // Reads the next line as tokenize_config_line does and returns its count.
  int read(ConfigCursor& cursor) noexcept;
  int count() const noexcept { return count_; }
  char* operator[](int i) const noexcept { return tokens_[i]; }
  char** tokens() const noexcept { return tokens_; }
  // Hands the token array to the caller (ldap_value_free).
  char** release() noexcept;

 private:
  char** tokens_ = nullptr;
  int count_ = 0;
};

// True when token equals keyword, ignoring the case of ASCII letters.
[[nodiscard]] bool config_keyword_is(const char* token, const char* keyword) noexcept;

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_CONFIG_TOKENIZER_H
