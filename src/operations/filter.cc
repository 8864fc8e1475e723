// The search filter parser. A filter's text is walked with explicit
// lengths, so every sub-filter is a (pointer, length) window of the
// caller's string and nothing is written into it; only a simple item's
// value is copied, because unescaping shortens it in place.

#include "operations/filter.h"

#include "core/memory.h"

namespace almanac {

namespace {

constexpr ber_tag_t kAndTag = 0xa0;
constexpr ber_tag_t kOrTag = 0xa1;
constexpr ber_tag_t kNotTag = 0xa2;
constexpr ber_tag_t kEqualityTag = 0xa3;
constexpr ber_tag_t kSubstringsTag = 0xa4;
constexpr ber_tag_t kGreaterOrEqualTag = 0xa5;
constexpr ber_tag_t kLessOrEqualTag = 0xa6;
constexpr ber_tag_t kPresentTag = 0x87;
constexpr ber_tag_t kApproxTag = 0xa8;
constexpr ber_tag_t kExtensibleTag = 0xa9;

constexpr ber_tag_t kSubInitialTag = 0x80;
constexpr ber_tag_t kSubAnyTag = 0x81;
constexpr ber_tag_t kSubFinalTag = 0x82;

constexpr ber_tag_t kRuleTag = 0x81;
constexpr ber_tag_t kTypeTag = 0x82;
constexpr ber_tag_t kMatchValueTag = 0x83;
constexpr ber_tag_t kDnAttributesTag = 0x84;

// Nesting deeper than this is refused. Each level costs a few stack frames
// and a scan for its closing parenthesis, so an unbounded depth would let a
// hostile or broken filter string exhaust the stack; real filters stay far
// below it.
constexpr int kMaxDepth = 256;

struct Text {
  const char* p;
  size_t n;
};

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_list_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_attribute_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == ';' || c == '_';
}

char to_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Index of the ')' matching an '(' that stands just before text.p[from],
// or -1 when the window ends first. A backslash hides the next character.
long find_matching_paren(Text text, size_t from) noexcept {
  int depth = 1;
  for (size_t i = from; i < text.n; ++i) {
    char c = text.p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return static_cast<long>(i);
    }
  }
  return -1;
}

// Index of the next '*' not hidden by an escape, or n when there is none.
// After a backslash, two hexadecimal digits are both hidden, one digit
// followed by anything else hides only that digit, and any other character
// is hidden itself.
size_t find_unescaped_star(const char* s, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '*') return i;
    if (s[i] != '\\') continue;
    if (i + 1 >= n) return n;
    if (is_hex(s[i + 1]) && i + 2 < n && is_hex(s[i + 2])) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return n;
}

// Unescapes s in place, both the \XX hexadecimal form and the older form
// where a backslash simply quotes the next character. Returns the new
// length, or -1 for a backslash followed by one hexadecimal digit and then
// a character that is not one.
long unescape(char* s, size_t n) noexcept {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] != '\\') {
      s[out++] = s[i];
      continue;
    }
    if (i + 1 >= n) break;  // a trailing backslash adds nothing
    char c1 = s[i + 1];
    if (!is_hex(c1)) {
      s[out++] = c1;
      ++i;
      continue;
    }
    if (i + 2 >= n) break;  // a backslash and one digit at the end add nothing
    char c2 = s[i + 2];
    if (!is_hex(c2)) return -1;
    s[out++] = static_cast<char>(hex_value(c1) * 16 + hex_value(c2));
    i += 2;
  }
  return static_cast<long>(out);
}

// Unescapes a value in its writable copy and writes it with a format that
// begins "to" (a tag, then the bytes and their length).
int put_value(BerElement* ber, const char* format, ber_tag_t tag, char* value, size_t n) noexcept {
  long len = unescape(value, n);
  if (len < 0) return -1;
  return ber_printf(ber, format, tag, value, static_cast<ber_len_t>(len)) == -1 ? -1 : 0;
}

int encode_substrings(BerElement* ber, const char* attr, char* value, size_t n) noexcept {
  if (ber_printf(ber, "t{s{", kSubstringsTag, attr) == -1) return -1;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t star = start + find_unescaped_star(value + start, n - start);
    bool last = star >= n;
    size_t piece_len = star - start;
    if (piece_len > 0) {
      ber_tag_t tag = first ? kSubInitialTag : (last ? kSubFinalTag : kSubAnyTag);
      if (put_value(ber, "to", tag, value + start, piece_len) != 0) return -1;
    }
    if (last) break;
    first = false;
    start = star + 1;
  }
  return ber_printf(ber, "}}") == -1 ? -1 : 0;
}

bool ends_with_dn(const char* attr, size_t colon, size_t end) noexcept {
  return end - colon == 3 && to_lower(attr[colon + 1]) == 'd' && to_lower(attr[colon + 2]) == 'n';
}

long last_colon(const char* s, size_t n) noexcept {
  for (size_t i = n; i > 0; --i) {
    if (s[i - 1] == ':') return static_cast<long>(i - 1);
  }
  return -1;
}

// attr is the writable, NUL-terminated attribute text with its ':' parts,
// for example cn:dn:2.5.13.5.
int encode_extensible(BerElement* ber, char* attr, size_t attr_len, char* value,
                      size_t n) noexcept {
  long colon = last_colon(attr, attr_len);
  if (colon < 0) return -1;
  const char* rule = nullptr;
  bool dn_attributes = false;
  size_t type_len = static_cast<size_t>(colon);
  if (ends_with_dn(attr, static_cast<size_t>(colon), attr_len)) {
    dn_attributes = true;
  } else {
    rule = attr + colon + 1;
    long second = last_colon(attr, type_len);
    if (second >= 0) {
      if (!ends_with_dn(attr, static_cast<size_t>(second), type_len)) return -1;
      dn_attributes = true;
      type_len = static_cast<size_t>(second);
    }
  }
  // The rule runs to the end of the attribute text; cutting the type off
  // after it leaves the rule's own terminator in place.
  attr[type_len] = '\0';

  if (ber_printf(ber, "t{", kExtensibleTag) == -1) return -1;
  if (rule != nullptr && ber_printf(ber, "ts", kRuleTag, rule) == -1) return -1;
  if (type_len > 0 && ber_printf(ber, "ts", kTypeTag, attr) == -1) return -1;
  long len = unescape(value, n);
  if (len < 0) return -1;
  if (ber_printf(ber, "totb}", kMatchValueTag, value, static_cast<ber_len_t>(len), kDnAttributesTag,
                 dn_attributes ? 1 : 0) == -1) {
    return -1;
  }
  return 0;
}

// One item such as cn=abc, cn>=5, cn=a*b, cn=* or cn:dn:=x (the text
// between its parentheses).
int encode_simple(BerElement* ber, Text item) noexcept {
  size_t eq = 0;
  while (eq < item.n && item.p[eq] != '=') ++eq;
  if (eq == item.n) return -1;

  // One writable copy: the attribute text, a NUL, the value, a NUL.
  MemBlock block(mem_alloc(item.n + 2));
  char* copy = static_cast<char*>(block.get());
  if (copy == nullptr) return kFilterNoMemory;

  char op = eq > 0 ? item.p[eq - 1] : '\0';
  bool has_op = op == ':' || op == '<' || op == '>' || op == '~';
  size_t attr_len = has_op ? eq - 1 : eq;
  for (size_t i = 0; i < attr_len; ++i) {
    if (!is_attribute_char(item.p[i])) return -1;
    copy[i] = item.p[i];
  }
  copy[attr_len] = '\0';
  char* attr = copy;
  char* value = copy + attr_len + 1;
  size_t value_len = item.n - eq - 1;
  for (size_t i = 0; i < value_len; ++i) value[i] = item.p[eq + 1 + i];
  value[value_len] = '\0';

  switch (op) {
    case ':':
      return encode_extensible(ber, attr, attr_len, value, value_len);
    case '<':
      if (ber_printf(ber, "t{s", kLessOrEqualTag, attr) == -1) return -1;
      return put_value(ber, "to}", LBER_DEFAULT, value, value_len) == 0 ? 0 : -1;
    case '>':
      if (ber_printf(ber, "t{s", kGreaterOrEqualTag, attr) == -1) return -1;
      return put_value(ber, "to}", LBER_DEFAULT, value, value_len) == 0 ? 0 : -1;
    case '~':
      if (ber_printf(ber, "t{s", kApproxTag, attr) == -1) return -1;
      return put_value(ber, "to}", LBER_DEFAULT, value, value_len) == 0 ? 0 : -1;
    default:
      break;
  }
  if (value_len == 1 && value[0] == '*') {
    return ber_printf(ber, "ts", kPresentTag, attr) == -1 ? -1 : 0;
  }
  if (find_unescaped_star(value, value_len) < value_len) {
    return encode_substrings(ber, attr, value, value_len);
  }
  if (ber_printf(ber, "t{s", kEqualityTag, attr) == -1) return -1;
  return put_value(ber, "to}", LBER_DEFAULT, value, value_len);
}

int encode_text(BerElement* ber, Text text, int depth) noexcept;

// The items of an and, or or not list: each one a parenthesised filter,
// separated by optional white space.
int encode_list(BerElement* ber, Text list, int depth) noexcept {
  size_t i = 0;
  while (i < list.n) {
    while (i < list.n && is_list_space(list.p[i])) ++i;
    if (i == list.n) break;
    long close = find_matching_paren(list, i + 1);
    if (close < 0) return -1;
    Text item{list.p + i, static_cast<size_t>(close) - i + 1};
    int rc = encode_text(ber, item, depth + 1);
    if (rc != 0) return rc;
    i = static_cast<size_t>(close) + 1;
  }
  return 0;
}

int encode_text(BerElement* ber, Text text, int depth) noexcept {
  if (depth > kMaxDepth) return -1;
  size_t i = 0;
  bool encoded = false;
  while (i < text.n) {
    char c = text.p[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == ')') return -1;  // a closing parenthesis with no opening one
    // A text holds one filter: a second one would follow the first in the
    // request where the protocol has room for one.
    if (encoded) return -1;
    encoded = true;
    if (c != '(') {
      // A bare item without parentheses: cn=x means (cn=x).
      return encode_simple(ber, Text{text.p + i, text.n - i});
    }
    if (i + 1 == text.n) return -1;
    long close = find_matching_paren(text, i + 1);
    if (close < 0) return -1;
    char op = text.p[i + 1];
    if (op == '&' || op == '|' || op == '!') {
      ber_tag_t tag = op == '&' ? kAndTag : (op == '|' ? kOrTag : kNotTag);
      if (ber_printf(ber, "t{", tag) == -1) return -1;
      Text list{text.p + i + 2, static_cast<size_t>(close) - i - 2};
      int rc = encode_list(ber, list, depth);
      if (rc != 0) return rc;
      if (ber_printf(ber, "}") == -1) return -1;
    } else {
      Text item{text.p + i + 1, static_cast<size_t>(close) - i - 1};
      int rc = encode_simple(ber, item);
      if (rc != 0) return rc;
    }
    i = static_cast<size_t>(close) + 1;
  }
  return 0;
}

}  // namespace

int encode_filter(BerElement* ber, const char* text) noexcept {
  if (ber == nullptr || text == nullptr) return -1;
  size_t n = 0;
  bool blank = true;
  for (; text[n] != '\0'; ++n) blank = blank && text[n] == ' ';
  // An empty or blank text holds no filter at all; encoding nothing would
  // leave the request without its filter, which no server can read.
  if (blank) return -1;
  return encode_text(ber, Text{text, n}, 0);
}

}  // namespace almanac
