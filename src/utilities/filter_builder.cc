// Builds a search filter from a filter template by substituting the typed
// value, its words and an attribute name, with an optional prefix and
// suffix around it.
//
// A filter that does not fit the caller's buffer is refused: the buffer
// gets the empty string, which the search functions reject, rather than a
// shortened text that could read as a different filter ("cn=ab" from
// "cn=abc").

#include "ldap.h"

namespace {

// Appends to the caller's buffer, remembering whether anything was lost.
class Output {
 public:
  Output(char* buf, unsigned long size) : buf_(buf), room_(size - 1) {}

  void put(char c) {
    if (used_ < room_) {
      buf_[used_++] = c;
    } else {
      overflow_ = true;
    }
  }

  void put(const char* text) {
    for (; *text != '\0'; ++text) put(*text);
  }

  int finish() {
    if (overflow_) {
      buf_[0] = '\0';
      return LDAP_SIZELIMIT_EXCEEDED;
    }
    buf_[used_] = '\0';
    return LDAP_SUCCESS;
  }

 private:
  char* buf_;
  unsigned long room_;
  unsigned long used_ = 0;
  bool overflow_ = false;
};

bool is_hex(const char* p) { return *p != '\0' && ldap_utf8isxdigit(p) != 0; }

// Writes a value or a word. Parentheses are always escaped. With full set
// (%e) so are "*" and the backslash; otherwise (%v) the user may type
// escapes of their own: a backslash is kept with the two hexadecimal
// digits or the one character after it. A backslash with nothing after it
// is escaped all the same, so it cannot hide the template's next
// character.
void put_escaped(Output& out, const char* text, bool full) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '(':
        out.put("\\28");
        break;
      case ')':
        out.put("\\29");
        break;
      case '*':
        out.put(full ? "\\2a" : "*");
        break;
      case '\\':
        if (full || p[1] == '\0') {
          out.put("\\5c");
        } else if (is_hex(p + 1) && is_hex(p + 2)) {
          out.put(p[0]);
          out.put(p[1]);
          out.put(p[2]);
          p += 2;
        } else {
          out.put(p[0]);
          out.put(p[1]);
          p += 1;
        }
        break;
      default:
        out.put(*p);
    }
  }
}

int count_words(char** words) {
  int n = 0;
  if (words != nullptr) {
    while (words[n] != nullptr) ++n;
  }
  return n;
}

// Writes words first to last (1-based, those that exist), one blank apart.
void put_words(Output& out, char** words, int first, int last, bool full) {
  int count = count_words(words);
  if (last > count) last = count;
  if (first < 1) return;  // word 0 does not exist
  for (int i = first; i <= last; ++i) {
    if (i > first) out.put(' ');
    put_escaped(out, words[i - 1], full);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the substitution that follows "%v" or "%e" at p; returns the
// number of template characters it used after the letter.
int put_value(Output& out, const char* p, const char* value, char** words, bool full) {
  if (is_digit(p[0])) {
    int first = p[0] - '0';
    if (p[1] != '-') {
      put_words(out, words, first, first, full);
      return 1;
    }
    if (is_digit(p[2])) {
      put_words(out, words, first, p[2] - '0', full);
      return 3;
    }
    put_words(out, words, first, count_words(words), full);
    return 2;
  }
  if (p[0] == '$') {
    int count = count_words(words);
    put_words(out, words, count, count, full);
    return 1;
  }
  if (value != nullptr) put_escaped(out, value, full);
  return 0;
}

}  // namespace

extern "C" int LDAP_CALL ldap_create_filter(char* buf, unsigned long buflen,
                                            const char* filtpattern, const char* prefix,
                                            const char* suffix, const char* attr, const char* value,
                                            char** valwords) {
  if (buf == nullptr || buflen == 0 || filtpattern == nullptr) return LDAP_PARAM_ERROR;
  Output out(buf, buflen);
  if (prefix != nullptr) out.put(prefix);
  for (const char* p = filtpattern; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    ++p;
    switch (*p) {
      case '\0':
        --p;  // a "%" at the very end adds nothing
        break;
      case 'a':
        out.put(attr != nullptr ? attr : "a");
        break;
      case 'v':
      case 'e':
        p += put_value(out, p + 1, value, valwords, *p == 'e');
        break;
      default:
        out.put(*p);
    }
  }
  if (suffix != nullptr) out.put(suffix);
  return out.finish();
}

extern "C" int LDAP_CALL ldap_build_filter(char* buf, unsigned long buflen, const char* filtpattern,
                                           const char* prefix, const char* suffix, const char* attr,
                                           const char* value, char** valwords) {
  return ldap_create_filter(buf, buflen, filtpattern, prefix, suffix, attr, value, valwords);
}
