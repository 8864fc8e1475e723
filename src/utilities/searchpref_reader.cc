// Reads search-preference files into a chain of search objects, frees such
// chains and walks them. A file is a version line followed by objects;
// each object is a fixed sequence of lines, then a section of attribute
// rows and a section of match rows, each ended by END (or a line of
// blanks), the last one also by the end of the input.

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_file.h"
#include "utilities/config_tokenizer.h"

namespace almanac {

namespace {

// Reads each row's next pointer before freeing the row, because the row is gone afterwards.
// read_object also calls this on objects that failed part way, whose unread fields are still zero
// from mem_calloc.
void free_object(ldap_searchobj* so) {
  mem_free(so->so_objtypeprompt);
  mem_free(so->so_prompt);
  mem_free(so->so_filterprefix);
  mem_free(so->so_filtertag);
  mem_free(so->so_defaultselectattr);
  mem_free(so->so_defaultselecttext);
  for (ldap_searchattr* sa = so->so_salist; sa != nullptr;) {
    ldap_searchattr* next = sa->sa_next;
    mem_free(sa->sa_attrlabel);
    mem_free(sa->sa_attr);
    mem_free(sa->sa_selectattr);
    mem_free(sa->sa_selecttext);
    mem_free(sa);
    sa = next;
  }
  for (ldap_searchmatch* sm = so->so_smlist; sm != nullptr;) {
    ldap_searchmatch* next = sm->sm_next;
    mem_free(sm->sm_matchprompt);
    mem_free(sm->sm_filter);
    mem_free(sm);
    sm = next;
  }
  mem_free(so);
}

// Copies the tokens named by index into the slots; false when memory runs
// out (the slots already filled stay for the caller to free).
bool copy_tokens(const ConfigLine& line, std::initializer_list<std::pair<int, char**>> slots) {
  // Stops at the first failed copy. Slots copied earlier are already attached to the row, so
  // free_object releases them along with the object.
  for (const auto& [index, slot] : slots) {
    *slot = duplicate_string(line[index]);
    if (*slot == nullptr) return false;
  }
  return true;
}

// Reads the match-bit string from its last character backwards: the last
// stands for bit 0x1, the one before it for 0x2, and so on, wrapping after
// 32 characters.
uint32_t match_bits(const char* text) {
  // Example: "0101" gives n = 4. At i = 0 the last '1' sets 0x1, and at i = 2 the other '1' sets
  // 0x4, so bits = 0x5. Any character other than '1' leaves its bit clear. The 33rd character from
  // the end ORs into 0x1 again.
  size_t n = 0;
  while (text[n] != '\0') ++n;
  uint32_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[n - 1 - i] == '1') bits |= 1u << (i % 32);
  }
  return bits;
}

// Rows are appended through tail, so they stay in file order. Each row is linked before its
// strings are copied, so a failed copy leaves it in so_salist for free_object to release. A line
// with 0 tokens ends the section, and tokens past the fifth are ignored.
int read_attribute_rows(ConfigCursor& cursor, ldap_searchobj* so) {
  ldap_searchattr** tail = &so->so_salist;
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
    if (n == 0) return 0;
    if (n < 5) return LDAP_SEARCHPREF_ERR_SYNTAX;
    auto* sa = static_cast<ldap_searchattr*>(mem_calloc(1, sizeof(ldap_searchattr)));
    if (sa == nullptr) return LDAP_SEARCHPREF_ERR_MEM;
    *tail = sa;
    tail = &sa->sa_next;
    // Token 2 is the match-bit string; tokens 0, 1, 3 and 4 are copied as text.
    sa->sa_matchtypebitmap = match_bits(line[2]);
    if (!copy_tokens(line, {{0, &sa->sa_attrlabel},
                            {1, &sa->sa_attr},
                            {3, &sa->sa_selectattr},
                            {4, &sa->sa_selecttext}})) {
      return LDAP_SEARCHPREF_ERR_MEM;
    }
  }
}

// Works like read_attribute_rows but needs at least two tokens per row. Extra tokens are ignored,
// and a line with 0 tokens ends the section.
int read_match_rows(ConfigCursor& cursor, ldap_searchobj* so) {
  ldap_searchmatch** tail = &so->so_smlist;
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
    if (n == 0) return 0;
    if (n < 2) return LDAP_SEARCHPREF_ERR_SYNTAX;
    auto* sm = static_cast<ldap_searchmatch*>(mem_calloc(1, sizeof(ldap_searchmatch)));
    if (sm == nullptr) return LDAP_SEARCHPREF_ERR_MEM;
    *tail = sm;
    tail = &sm->sm_next;
    if (!copy_tokens(line, {{0, &sm->sm_matchprompt}, {1, &sm->sm_filter}}))
      return LDAP_SEARCHPREF_ERR_MEM;
  }
}

// The line must hold exactly one token; an empty line here is a syntax error, not the end of a
// section.
int read_text(ConfigCursor& cursor, char** out) {
  ConfigLine line;
  int n = line.read(cursor);
  if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
  if (n != 1) return LDAP_SEARCHPREF_ERR_SYNTAX;
  *out = duplicate_string(line[0]);
  return *out == nullptr ? LDAP_SEARCHPREF_ERR_MEM : 0;
}

// Needs at least one token. Only "internal" sets a flag; any other word is accepted and has no
// effect.
int read_options(ConfigCursor& cursor, ldap_searchobj* so) {
  ConfigLine line;
  int n = line.read(cursor);
  if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
  if (n == 0) return LDAP_SEARCHPREF_ERR_SYNTAX;
  for (int i = 0; i < n; ++i) {
    if (config_keyword_is(line[i], "internal")) so->so_options |= LDAP_SEARCHOBJ_OPT_INTERNAL;
  }
  return 0;
}

int read_scope(ConfigCursor& cursor, ldap_searchobj* so) {
  ConfigLine line;
  int n = line.read(cursor);
  if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
  if (n != 1) return LDAP_SEARCHPREF_ERR_SYNTAX;
  // Exactly one of the three scope keywords is accepted; any other word is a syntax error.
  if (config_keyword_is(line[0], "subtree")) {
    so->so_defaultscope = LDAP_SCOPE_SUBTREE;
  } else if (config_keyword_is(line[0], "onelevel")) {
    so->so_defaultscope = LDAP_SCOPE_ONELEVEL;
  } else if (config_keyword_is(line[0], "base")) {
    so->so_defaultscope = LDAP_SCOPE_BASE;
  } else {
    return LDAP_SEARCHPREF_ERR_SYNTAX;
  }
  return 0;
}

// Reads one object into *out; 0 with *out null when none follows.
int read_object(ConfigCursor& cursor, int version, ldap_searchobj** out) {
  *out = nullptr;
  ConfigLine name;
  int n = name.read(cursor);
  if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
  // A line with 0 tokens where a name is expected means no further object follows, which is not an
  // error.
  if (n == 0) return 0;
  if (n != 1) return LDAP_SEARCHPREF_ERR_SYNTAX;
  auto* so = static_cast<ldap_searchobj*>(mem_calloc(1, sizeof(ldap_searchobj)));
  if (so == nullptr) return LDAP_SEARCHPREF_ERR_MEM;
  int rc = 0;
  so->so_objtypeprompt = duplicate_string(name[0]);
  if (so->so_objtypeprompt == nullptr) rc = LDAP_SEARCHPREF_ERR_MEM;
  // Only files of version LDAP_SEARCHPREF_VERSION carry an options line. Version-zero files go
  // straight from the name to the prompt line.
  if (rc == 0 && version == LDAP_SEARCHPREF_VERSION) rc = read_options(cursor, so);
  char** texts[] = {&so->so_prompt, &so->so_filterprefix, &so->so_filtertag,
                    &so->so_defaultselectattr, &so->so_defaultselecttext};
  // Each read consumes the next line, so this order must match the file layout. Once rc is set, no
  // further lines are read.
  for (char** text : texts) {
    if (rc == 0) rc = read_text(cursor, text);
  }
  if (rc == 0) rc = read_scope(cursor, so);
  if (rc == 0) rc = read_attribute_rows(cursor, so);
  if (rc == 0) rc = read_match_rows(cursor, so);
  // The whole partly built object is freed, so the caller never receives a half-filled one.
  if (rc != 0) {
    free_object(so);
    return rc;
  }
  *out = so;
  return 0;
}

int read_searchprefs(const char* buf, size_t length, ldap_searchobj** solistp) {
  ConfigCursor cursor{buf, length};
  int version = 0;
  {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_SEARCHPREF_ERR_MEM;
    // The first line must be exactly the two tokens "version" and a number. A version other than
    // the two known ones is reported apart from syntax errors.
    if (n != 2 || !config_keyword_is(line[0], "version")) return LDAP_SEARCHPREF_ERR_SYNTAX;
    version = std::atoi(line[1]);
    if (version != LDAP_SEARCHPREF_VERSION_ZERO && version != LDAP_SEARCHPREF_VERSION) {
      return LDAP_SEARCHPREF_ERR_VERSION;
    }
  }
  ldap_searchobj* chain = nullptr;
  ldap_searchobj** tail = &chain;
  // Stops when the input is used up or read_object finds no further object. On an error, the
  // objects already chained are freed and *solistp is not set here.
  while (cursor.left > 0) {
    ldap_searchobj* so = nullptr;
    int rc = read_object(cursor, version, &so);
    if (rc != 0) {
      ldap_free_searchprefs(chain);
      return rc;
    }
    if (so == nullptr) break;
    *tail = so;
    tail = &so->so_next;
  }
  *solistp = chain;
  return 0;
}

}  // namespace

}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_init_searchprefs_buf(const char* buf, long buflen,
                                                   ldap_searchobj** solistp) {
  if (solistp == nullptr) return LDAP_SEARCHPREF_ERR_SYNTAX;
  *solistp = nullptr;
  // A negative length is rejected before the cast to size_t. A null buffer is accepted only with
  // length 0.
  if (buflen < 0 || (buf == nullptr && buflen > 0)) return LDAP_SEARCHPREF_ERR_SYNTAX;
  return read_searchprefs(buf, static_cast<size_t>(buflen), solistp);
}

extern "C" int LDAP_CALL ldap_init_searchprefs(const char* file, ldap_searchobj** solistp) {
  if (solistp == nullptr) return LDAP_SEARCHPREF_ERR_SYNTAX;
  *solistp = nullptr;
  // The lambda parses whatever bytes parse_config_file passes it and stores the chain in *solistp,
  // which was cleared just above.
  return parse_config_file(file, [&](const char* bytes, size_t length) {
    return read_searchprefs(bytes, length, solistp);
  });
}

extern "C" void LDAP_CALL ldap_free_searchprefs(ldap_searchobj* solist) {
  while (solist != nullptr) {
    ldap_searchobj* next = solist->so_next;
    free_object(solist);
    solist = next;
  }
}

extern "C" ldap_searchobj* LDAP_CALL ldap_first_searchobj(ldap_searchobj* solist) { return solist; }

// The list argument is not used; the next object comes from so_next alone.
extern "C" ldap_searchobj* LDAP_CALL ldap_next_searchobj(ldap_searchobj*, ldap_searchobj* so) {
  return so == nullptr ? nullptr : so->so_next;
}
