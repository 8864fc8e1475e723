// Friendly names: translates short names (such as country codes) into
// friendlier ones through a map file of "SHORT<tab>FRIENDLY" lines, read
// once into an array the caller keeps.
//
// Lines are read through a 512-byte buffer. A line too long for it is
// passed over whole: taking its pieces as lines of their own would map
// names to fragments of other text. A friendly name that begins with a
// double quote runs to the next double quote not preceded by a backslash;
// the quotes are dropped and each \" inside becomes a plain quote.

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_file.h"
#include "utilities/config_tokenizer.h"

namespace almanac {

namespace {

constexpr int kLineSize = 512;

// Reads the next whole line into line (without its line feed). Lines that
// do not fit the buffer are skipped. False at the end of the file.
bool next_line(std::FILE* f, char (&line)[kLineSize]) {
  bool skipping = false;
  while (std::fgets(line, kLineSize, f) != nullptr) {
    char* feed = std::strchr(line, '\n');
    bool complete = feed != nullptr || std::feof(f);
    if (feed != nullptr) *feed = '\0';
    if (skipping || !complete) {
      skipping = !complete;
      continue;
    }
    return true;
  }
  return false;
}

// The friendly text after the tab, unquoted when it begins with a quote.
char* friendly_copy(const char* text) {
  if (*text != '"') return duplicate_string(text);
  ++text;
  size_t n = 0;
  while (text[n] != '\0' && !(text[n] == '"' && (n == 0 || text[n - 1] != '\\'))) ++n;
  char* copy = duplicate_bytes(text, n);
  if (copy == nullptr) return nullptr;
  char* out = copy;
  for (const char* p = copy; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == '"') ++p;
    *out++ = *p;
  }
  *out = '\0';
  return copy;
}

void free_map(FriendlyMapEntry* map) {
  for (FriendlyMapEntry* e = map; e->f_unfriendly != nullptr; ++e) {
    mem_free(e->f_unfriendly);
    mem_free(e->f_friendly);
  }
  mem_free(map);
}

FriendlyMapEntry* load_map(const char* filename) {
  if (filename == nullptr) return nullptr;
  std::FILE* f = std::fopen(filename, "r");
  if (f == nullptr) return nullptr;
  FileCloser closer{f};
  char line[kLineSize];
  size_t count = 0;
  while (next_line(f, line)) {
    if (line[0] != '#') ++count;
  }
  std::rewind(f);
  auto* map = static_cast<FriendlyMapEntry*>(mem_calloc(count + 1, sizeof(FriendlyMapEntry)));
  if (map == nullptr) return nullptr;
  size_t stored = 0;
  while (stored < count && next_line(f, line)) {
    if (line[0] == '#') continue;
    char* tab = std::strchr(line, '\t');
    if (tab == nullptr) continue;
    *tab = '\0';
    FriendlyMapEntry& e = map[stored];
    e.f_friendly = friendly_copy(tab + 1);
    e.f_unfriendly = duplicate_string(line);
    if (e.f_unfriendly == nullptr || e.f_friendly == nullptr) {
      mem_free(e.f_unfriendly);
      mem_free(e.f_friendly);
      e.f_unfriendly = nullptr;
      e.f_friendly = nullptr;
      free_map(map);
      return nullptr;
    }
    ++stored;
  }
  return map;
}

}  // namespace

}  // namespace almanac

extern "C" char* LDAP_CALL ldap_friendly_name(const char* filename, char* uname, FriendlyMap* map) {
  if (map == nullptr) return uname;
  if (uname == nullptr) return nullptr;
  if (*map == nullptr) {
    *map = almanac::load_map(filename);
    if (*map == nullptr) return uname;
  }
  for (FriendlyMapEntry* e = *map; e->f_unfriendly != nullptr; ++e) {
    if (almanac::config_keyword_is(e->f_unfriendly, uname)) return e->f_friendly;
  }
  return uname;
}

extern "C" void LDAP_CALL ldap_free_friendlymap(FriendlyMap* map) {
  if (map == nullptr || *map == nullptr) return;
  almanac::free_map(*map);
  *map = nullptr;
}
