// The line tokenizer of the configuration readers: lines, comments,
// quoted tokens and the END mark.

#include "utilities/config_tokenizer.h"

#include <cstring>

#include "core/ascii.h"
#include "core/memory.h"
#include "ldap.h"

namespace almanac {

namespace {

// Finds the next line that is neither empty nor a comment and moves the
// cursor past it and its terminator (CR, LF, CR LF or LF CR). False at the
// end of the buffer.
bool next_line(ConfigCursor& cursor, const char** line, size_t* length) {
  while (cursor.left > 0) {
    const char* start = cursor.next;
    size_t n = 0;
    while (n < cursor.left && start[n] != '\r' && start[n] != '\n') ++n;
    size_t consumed = n;
    if (consumed < cursor.left) {
      char first = start[consumed++];
      if (consumed < cursor.left && start[consumed] != first &&
          (start[consumed] == '\r' || start[consumed] == '\n')) {
        ++consumed;
      }
    }
    cursor.next += consumed;
    cursor.left -= consumed;
    if (n == 0 || start[0] == '#') continue;
    *line = start;
    *length = n;
    return true;
  }
  return false;
}

size_t blank_length(const char* p) {
  if (*p == '\0' || !ldap_utf8isspace(p)) return 0;
  return static_cast<size_t>(ldap_utf8next(const_cast<char*>(p)) - p);
}

// Splits the terminated scratch line in place: each token is rewritten at
// its own start without its quotes and terminated. Returns the number of
// tokens; starts[] receives where each begins (the line has fewer tokens
// than bytes + 1, which bounds starts[]).
size_t split(char* text, char** starts) {
  size_t count = 0;
  char* p = text;
  for (;;) {
    while (size_t skip = blank_length(p)) p += skip;
    if (*p == '\0') return count;
    char* out = p;
    starts[count++] = out;
    bool quoted = false;
    while (*p != '\0') {
      if (*p == '"') {
        quoted = !quoted;
        ++p;
        continue;
      }
      if (!quoted) {
        if (size_t skip = blank_length(p)) {
          p += skip;
          break;
        }
      }
      *out++ = *p++;
    }
    // Quotes are dropped, so the write position never passes the read
    // position: the terminator lands on a byte already read.
    *out = '\0';
  }
}

}  // namespace

int tokenize_config_line(ConfigCursor& cursor, char*** tokens) noexcept {
  *tokens = nullptr;
  const char* line = nullptr;
  size_t length = 0;
  if (!next_line(cursor, &line, &length)) return 0;

  MemBlock scratch(duplicate_bytes(line, length));
  if (scratch.get() == nullptr) return -1;
  MemBlock starts_block(mem_alloc((length + 1) * sizeof(char*)));
  if (starts_block.get() == nullptr) return -1;
  auto** starts = static_cast<char**>(starts_block.get());
  size_t count = split(static_cast<char*>(scratch.get()), starts);
  if (count == 0) return 0;
  if (count == 1 && config_keyword_is(starts[0], "END")) return 0;

  auto** array = static_cast<char**>(mem_alloc((count + 1) * sizeof(char*)));
  if (array == nullptr) return -1;
  for (size_t i = 0; i < count; ++i) {
    array[i] = duplicate_string(starts[i]);
    if (array[i] == nullptr) {
      ldap_value_free(array);
      return -1;
    }
  }
  array[count] = nullptr;
  *tokens = array;
  return static_cast<int>(count);
}

ConfigLine::~ConfigLine() { ldap_value_free(tokens_); }

int ConfigLine::read(ConfigCursor& cursor) noexcept {
  ldap_value_free(tokens_);
  count_ = tokenize_config_line(cursor, &tokens_);
  return count_;
}

char** ConfigLine::release() noexcept {
  char** tokens = tokens_;
  tokens_ = nullptr;
  count_ = 0;
  return tokens;
}

bool config_keyword_is(const char* token, const char* keyword) noexcept {
  return equal_ignoring_ascii_case(token, keyword);
}

}  // namespace almanac
