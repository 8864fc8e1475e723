// Reads filter configuration files. Each line is, by its number of
// tokens: a tag (1) for the lists that follow; a new list (4 or 5: value
// pattern, delimiters, then its first item); or a further item of the
// current list (2 or 3: filter template, description, optional scope).
// END, a line of blanks or the end of the input ends the configuration.

#include <cstdio>

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_file.h"
#include "utilities/config_tokenizer.h"
#include "utilities/filter_config.h"
#include "utilities/pattern.h"

namespace almanac {

namespace {

enum class LineResult { kRead, kBad, kNoMemory };

void free_items(FilterItem* item) {
  while (item != nullptr) {
    FilterItem* next = item->next;
    mem_free(item->filter_template);
    mem_free(item->description);
    mem_free(item);
    item = next;
  }
}

void free_list(FilterList* list) {
  mem_free(list->tag);
  mem_free(list->value_pattern);
  mem_free(list->delimiters);
  free_items(list->items);
  mem_free(list);
}

bool holds_wildcard(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '*' || *text == '~') return true;
  }
  return false;
}

// Builds an item from a template, a description and an optional scope
// word.
LineResult make_item(char** tokens, int count, FilterItem** out) {
  int scope = LDAP_SCOPE_SUBTREE;
  if (count == 3) {
    if (config_keyword_is(tokens[2], "subtree")) {
      scope = LDAP_SCOPE_SUBTREE;
    } else if (config_keyword_is(tokens[2], "onelevel")) {
      scope = LDAP_SCOPE_ONELEVEL;
    } else if (config_keyword_is(tokens[2], "base")) {
      scope = LDAP_SCOPE_BASE;
    } else {
      return LineResult::kBad;
    }
  }
  auto* item = static_cast<FilterItem*>(mem_calloc(1, sizeof(FilterItem)));
  if (item == nullptr) return LineResult::kNoMemory;
  item->filter_template = duplicate_string(tokens[0]);
  item->description = duplicate_string(tokens[1]);
  if (item->filter_template == nullptr || item->description == nullptr) {
    free_items(item);
    return LineResult::kNoMemory;
  }
  item->scope = scope;
  item->exact = holds_wildcard(tokens[0]) ? 0 : 1;
  *out = item;
  return LineResult::kRead;
}

LineResult make_list(const char* tag, char** tokens, FilterList** out) {
  if (const char* error = pattern_compile(tokens[0]); error != nullptr) {
    char message[1100];  // the text around two strings of at most 511 bytes
    std::snprintf(message, sizeof message, "bad regular expression \"%.511s\" - %.511s\n",
                  tokens[0], error);
    ber_err_print(message);
    return LineResult::kBad;
  }
  auto* list = static_cast<FilterList*>(mem_calloc(1, sizeof(FilterList)));
  if (list == nullptr) return LineResult::kNoMemory;
  list->value_pattern = duplicate_string(tokens[0]);
  list->delimiters = duplicate_string(tokens[1]);
  bool copied = list->value_pattern != nullptr && list->delimiters != nullptr;
  if (copied && tag != nullptr) {
    list->tag = duplicate_string(tag);
    copied = list->tag != nullptr;
  }
  if (!copied) {
    free_list(list);
    return LineResult::kNoMemory;
  }
  *out = list;
  return LineResult::kRead;
}

struct Reader {
  LDAPFiltDesc* desc;
  FilterList* last_list = nullptr;
  FilterItem* last_item = nullptr;
  char* tag = nullptr;  // the current tag (a token array's string)
  char** tag_tokens = nullptr;

  ~Reader() { ldap_value_free(tag_tokens); }

  LineResult add_item(char** tokens, int count) {
    FilterItem* item = nullptr;
    LineResult r = make_item(tokens, count, &item);
    if (r != LineResult::kRead) return r;
    if (last_item == nullptr) {
      last_list->items = item;
    } else {
      last_item->next = item;
    }
    last_item = item;
    return LineResult::kRead;
  }

  LineResult take(ConfigLine& line) {
    int n = line.count();
    if (n == 1) {
      ldap_value_free(tag_tokens);
      tag_tokens = line.release();
      tag = tag_tokens[0];
      return LineResult::kRead;
    }
    if (n == 4 || n == 5) {
      FilterList* list = nullptr;
      LineResult r = make_list(tag, line.tokens(), &list);
      if (r != LineResult::kRead) return r;
      if (last_list == nullptr) {
        desc->lists = list;
      } else {
        last_list->next = list;
      }
      last_list = list;
      last_item = nullptr;
      return add_item(line.tokens() + 2, n - 2);
    }
    if (n == 2 || n == 3) {
      // Items before the first list belong nowhere and are passed over.
      return last_list == nullptr ? LineResult::kRead : add_item(line.tokens(), n);
    }
    return LineResult::kBad;
  }
};

LDAPFiltDesc* read_filter_config(const char* buf, size_t length) {
  auto* desc = static_cast<LDAPFiltDesc*>(mem_calloc(1, sizeof(LDAPFiltDesc)));
  if (desc == nullptr) return nullptr;
  ConfigCursor cursor{buf, length};
  Reader reader{desc};
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    // A memory failure inside the tokenizer fails the whole reading like
    // any other: a configuration cut short there would hand out a
    // different set of filters without saying so.
    if (n < 0) break;
    if (n == 0) return desc;
    if (reader.take(line) != LineResult::kRead) break;
  }
  ldap_getfilter_free(desc);
  return nullptr;
}

}  // namespace

}  // namespace almanac

using namespace almanac;

extern "C" LDAPFiltDesc* LDAP_CALL ldap_init_getfilter_buf(const char* buf, long buflen) {
  if (buf == nullptr || buflen < 0) return nullptr;
  return read_filter_config(buf, static_cast<size_t>(buflen));
}

extern "C" LDAPFiltDesc* LDAP_CALL ldap_init_getfilter(const char* fname) {
  char* bytes = nullptr;
  size_t length = 0;
  if (read_config_file(fname, &bytes, &length) != ConfigFileStatus::kRead) return nullptr;
  LDAPFiltDesc* desc = read_filter_config(bytes, length);
  mem_free(bytes);
  return desc;
}

extern "C" void LDAP_CALL ldap_getfilter_free(LDAPFiltDesc* lfdp) {
  if (lfdp == nullptr) return;
  for (FilterList* list = lfdp->lists; list != nullptr;) {
    FilterList* next = list->next;
    free_list(list);
    list = next;
  }
  mem_free(lfdp->value);
  mem_free(lfdp->word_text);
  mem_free(lfdp->words);
  mem_free(lfdp->prefix);
  mem_free(lfdp->suffix);
  mem_free(lfdp);
}
