// The in-memory form of a filter configuration, shared by its reader and
// by the getters that hand out filters from it.
//
// A description holds its lists in file order; each list, chosen by a tag
// and a value pattern, holds its filter items in file order. The getters
// keep the value and its words between calls and build each filter into
// the description's fixed buffer.
#ifndef ALMANAC_UTILITIES_FILTER_CONFIG_H
#define ALMANAC_UTILITIES_FILTER_CONFIG_H

#include "ldap.h"

namespace almanac {

struct FilterItem {
  char* filter_template;
  char* description;
  int scope;  // LDAP_SCOPE_*
  int exact;  // 1 when the template holds neither "*" nor "~"
  FilterItem* next;
};

struct FilterList {
  char* tag;  // or null: such a list fits no tag pattern
  char* value_pattern;
  char* delimiters;
  FilterItem* items;
  FilterList* next;
};

}  // namespace almanac

struct ldap_filt_desc {
  almanac::FilterList* lists;
  almanac::FilterItem* current;  // handed out next, or null
  LDAPFilterInfo info;           // the record the getters return
  char buffer[LDAP_FILT_MAXSIZ];
  char* value;      // copy of the value given to ldap_getfirstfilter
  char* word_text;  // a second copy, cut into the words
  char** words;     // null-terminated, pointing into word_text
  char* prefix;
  char* suffix;
};

#endif  // ALMANAC_UTILITIES_FILTER_CONFIG_H
