// Walks arbitrary bytes with the UTF-8 functions, forwards and backwards,
// decoding, classifying and tokenising, and checks that no step leaves the
// text. The first byte chooses the tokeniser's delimiters.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Six bytes of ASCII before the text, so that stepping back from its
  // first character stays inside the buffer.
  constexpr size_t kPad = 6;
  std::vector<char> buffer(kPad + size + 1, 'x');
  std::memcpy(buffer.data() + kPad, data, size);
  buffer[kPad + size] = '\0';
  char* text = buffer.data() + kPad;
  char* end = text + std::strlen(text);

  // Forwards: every step stays within the text and counts as a character.
  size_t steps = 0;
  for (char* p = text; *p != '\0';) {
    char* next = ldap_utf8next(p);
    int len = ldap_utf8len(p);
    if (len < 1 || len > 6 || next != p + len || next > end) std::abort();
    (void)ldap_utf8isspace(p);
    (void)ldap_utf8isalnum(p);
    (void)ldap_utf8isxdigit(p);
    char copy[6];
    if (ldap_utf8copy(copy, p) != len) std::abort();
    const char* cursor = p;
    (void)ldap_utf8getcc(&cursor);
    if (cursor != p + len) std::abort();
    p = next;
    ++steps;
  }
  if (steps != ldap_utf8characters(text)) std::abort();

  // Backwards: every step goes back one to six bytes.
  for (char* p = end; p > text;) {
    char* prev = ldap_utf8prev(p);
    if (prev >= p || prev < p - 6) std::abort();
    p = prev;
  }

  // Tokenising with up to two delimiter characters taken from the front.
  if (size > 0) {
    std::vector<char> delimiters(text, text + (size < 3 ? size : 3));
    delimiters.push_back('\0');
    std::vector<char> work(text, end + 1);
    char* last = nullptr;
    char* s = work.data();
    char* work_end = work.data() + (end - text);
    for (char* token = ldap_utf8strtok_r(s, delimiters.data(), &last); token != nullptr;
         token = ldap_utf8strtok_r(nullptr, delimiters.data(), &last)) {
      if (token < work.data() || token >= work_end) std::abort();
      if (last != nullptr && (last <= token || last > work_end)) std::abort();
    }
  }
  return 0;
}
