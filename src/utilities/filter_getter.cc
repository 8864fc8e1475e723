// Hands out filters from a filter configuration: chooses the list that
// fits a tag pattern and a typed value, cuts the value into words, and
// builds the list's filters one by one into the description's buffer.

#include <cstring>

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_tokenizer.h"
#include "utilities/filter_config.h"
#include "utilities/pattern.h"

namespace almanac {

namespace {

bool matches(const char* pattern, const char* subject) {
  int matched = 0;
  return pattern_compile_match(pattern, subject, &matched) == nullptr && matched == 1;
}

void forget_value(LDAPFiltDesc* d) {
  mem_free(d->value);
  mem_free(d->word_text);
  mem_free(d->words);
  d->value = nullptr;
  d->word_text = nullptr;
  d->words = nullptr;
  d->current = nullptr;
}

// Cuts a copy of the value into words at the list's delimiters.
bool cut_words(LDAPFiltDesc* d, const char* delimiters) {
  d->word_text = duplicate_string(d->value);
  if (d->word_text == nullptr) return false;
  // Every word but the last is followed by a delimiter byte.
  size_t most = std::strlen(d->word_text) / 2 + 2;
  d->words = static_cast<char**>(mem_calloc(most, sizeof(char*)));
  if (d->words == nullptr) return false;
  size_t n = 0;
  char* last = nullptr;
  for (char* w = ldap_utf8strtok_r(d->word_text, delimiters, &last); w != nullptr && n + 1 < most;
       w = ldap_utf8strtok_r(nullptr, delimiters, &last)) {
    d->words[n++] = w;
  }
  d->words[n] = nullptr;
  return true;
}

}  // namespace

}  // namespace almanac

using namespace almanac;

extern "C" LDAPFiltInfo* LDAP_CALL ldap_getnextfilter(LDAPFiltDesc* lfdp) {
  if (lfdp == nullptr || lfdp->current == nullptr) return nullptr;
  FilterItem* item = lfdp->current;
  int rc = ldap_create_filter(lfdp->buffer, sizeof lfdp->buffer, item->filter_template,
                              lfdp->prefix, lfdp->suffix, nullptr, lfdp->value, lfdp->words);
  if (rc != LDAP_SUCCESS) {
    // Too long for the buffer: the list ends here rather than hand out a
    // filter cut short.
    lfdp->current = nullptr;
    return nullptr;
  }
  lfdp->info.lfi_filter = lfdp->buffer;
  lfdp->info.lfi_desc = item->description;
  lfdp->info.lfi_scope = item->scope;
  lfdp->info.lfi_isexact = item->exact;
  lfdp->current = item->next;
  return &lfdp->info;
}

extern "C" LDAPFiltInfo* LDAP_CALL ldap_getfirstfilter(LDAPFiltDesc* lfdp, const char* tagpat,
                                                       const char* value) {
  if (lfdp == nullptr || tagpat == nullptr || value == nullptr) return nullptr;
  forget_value(lfdp);
  lfdp->value = duplicate_string(value);
  if (lfdp->value == nullptr) return nullptr;
  FilterList* chosen = nullptr;
  for (FilterList* list = lfdp->lists; list != nullptr && chosen == nullptr; list = list->next) {
    if (list->tag == nullptr || !matches(tagpat, list->tag)) continue;
    if (matches(list->value_pattern, value)) chosen = list;
  }
  if (chosen == nullptr) return nullptr;
  if (!cut_words(lfdp, chosen->delimiters)) {
    forget_value(lfdp);
    return nullptr;
  }
  lfdp->current = chosen->items;
  return ldap_getnextfilter(lfdp);
}

extern "C" int LDAP_CALL ldap_set_filter_additions(LDAPFiltDesc* lfdp, const char* prefix,
                                                   const char* suffix) {
  if (lfdp == nullptr) return LDAP_PARAM_ERROR;
  char* new_prefix = nullptr;
  char* new_suffix = nullptr;
  if ((prefix != nullptr && (new_prefix = duplicate_string(prefix)) == nullptr) ||
      (suffix != nullptr && (new_suffix = duplicate_string(suffix)) == nullptr)) {
    mem_free(new_prefix);
    return LDAP_NO_MEMORY;
  }
  mem_free(lfdp->prefix);
  mem_free(lfdp->suffix);
  lfdp->prefix = new_prefix;
  lfdp->suffix = new_suffix;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_setfilteraffixes(LDAPFiltDesc* lfdp, const char* prefix,
                                               const char* suffix) {
  return ldap_set_filter_additions(lfdp, prefix, suffix);
}
