// Finding and walking display templates: lookups by name and by an
// entry's object classes, the row and column walkers, the attributes a
// template shows, and the texts of the readers' error codes.

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_tokenizer.h"

namespace {

// Counts the (list class, entry class) pairs that are equal ignoring case;
// the list matches when every one of its classes found a partner.
bool object_classes_match(char** list, char** entry) {
  // Returns true when the number of equal (list, entry) pairs reaches the number of list classes.
  // For example, list {person, top} against entry {top, person, account} gives 2 pairs for 2
  // classes. An empty list gives 0 and 0, so it matches any entry.
  size_t classes = 0;
  size_t pairs = 0;
  for (char** c = list; *c != nullptr; ++c) {
    ++classes;
    for (char** e = entry; *e != nullptr; ++e) {
      if (almanac::config_keyword_is(*c, *e)) ++pairs;
    }
  }
  return pairs == classes;
}

// Items without an attribute name are never taken. A mask of 0 takes every named item, whatever
// exclude says. Otherwise an item is taken when its syntax id shares a bit with the mask, or, with
// exclude set, when it shares none.
bool item_wanted(const ldap_tmplitem* item, int exclude, uint32_t mask) {
  if (item->ti_attrname == nullptr) return false;
  if (mask == 0) return true;
  bool shares = (item->ti_syntaxid & mask) != 0;
  return exclude ? !shares : shares;
}

}  // namespace

extern "C" ldap_disptmpl* LDAP_CALL ldap_first_disptmpl(ldap_disptmpl* tmpllist) {
  return tmpllist;
}

extern "C" ldap_disptmpl* LDAP_CALL ldap_next_disptmpl(ldap_disptmpl*, ldap_disptmpl* tmpl) {
  return tmpl == nullptr ? nullptr : tmpl->dt_next;
}

// Names compare ignoring ASCII case, and the first template in list order wins.
extern "C" ldap_disptmpl* LDAP_CALL ldap_name2template(const char* name, ldap_disptmpl* tmpllist) {
  if (name == nullptr) return nullptr;
  for (ldap_disptmpl* t = tmpllist; t != nullptr; t = t->dt_next) {
    if (almanac::config_keyword_is(t->dt_name, name)) return t;
  }
  return nullptr;
}

// Templates are tried in list order and, within each, its object-class lists in order. The first
// list that object_classes_match accepts for the entry's classes picks the template.
extern "C" ldap_disptmpl* LDAP_CALL ldap_oc2template(char** oclist, ldap_disptmpl* tmpllist) {
  if (oclist == nullptr || oclist[0] == nullptr) return nullptr;
  for (ldap_disptmpl* t = tmpllist; t != nullptr; t = t->dt_next) {
    for (ldap_oclist* oc = t->dt_oclist; oc != nullptr; oc = oc->oc_next) {
      if (object_classes_match(oc->oc_objclasses, oclist)) return t;
    }
  }
  return nullptr;
}

// Two passes apply the same test to every row and column. The first counts, so one zeroed array of
// wanted + 1 slots suffices, and the second copies. The caller's includeattrs come first, then the
// template's attributes in row order. The result is null when nothing is wanted or memory runs
// out; because the array is zeroed, ldap_value_free stops at the slot that failed.
extern "C" char** LDAP_CALL ldap_tmplattrs(ldap_disptmpl* tmpl, char** includeattrs, int exclude,
                                           uint32_t syntaxmask) {
  size_t wanted = 0;
  if (includeattrs != nullptr) {
    while (includeattrs[wanted] != nullptr) ++wanted;
  }
  size_t extras = wanted;
  if (tmpl != nullptr) {
    for (ldap_tmplitem* row = tmpl->dt_items; row != nullptr; row = row->ti_next_in_col) {
      for (ldap_tmplitem* col = row; col != nullptr; col = col->ti_next_in_row) {
        if (item_wanted(col, exclude, syntaxmask)) ++wanted;
      }
    }
  }
  if (wanted == 0) return nullptr;
  auto** attrs = static_cast<char**>(almanac::mem_calloc(wanted + 1, sizeof(char*)));
  if (attrs == nullptr) return nullptr;
  size_t n = 0;
  for (; n < extras; ++n) {
    attrs[n] = almanac::duplicate_string(includeattrs[n]);
    if (attrs[n] == nullptr) {
      ldap_value_free(attrs);
      return nullptr;
    }
  }
  if (tmpl != nullptr) {
    for (ldap_tmplitem* row = tmpl->dt_items; row != nullptr; row = row->ti_next_in_col) {
      for (ldap_tmplitem* col = row; col != nullptr; col = col->ti_next_in_row) {
        if (!item_wanted(col, exclude, syntaxmask)) continue;
        attrs[n] = almanac::duplicate_string(col->ti_attrname);
        if (attrs[n] == nullptr) {
          ldap_value_free(attrs);
          return nullptr;
        }
        ++n;
      }
    }
  }
  return attrs;
}

// Rows are chained through ti_next_in_col from dt_items. Each row's first item is also its first
// column, which is why ldap_first_tmplcol returns the row itself and the columns follow
// ti_next_in_row.
extern "C" ldap_tmplitem* LDAP_CALL ldap_first_tmplrow(ldap_disptmpl* tmpl) {
  return tmpl == nullptr ? nullptr : tmpl->dt_items;
}

extern "C" ldap_tmplitem* LDAP_CALL ldap_next_tmplrow(ldap_disptmpl*, ldap_tmplitem* row) {
  return row == nullptr ? nullptr : row->ti_next_in_col;
}

extern "C" ldap_tmplitem* LDAP_CALL ldap_first_tmplcol(ldap_disptmpl*, ldap_tmplitem* row) {
  return row;
}

extern "C" ldap_tmplitem* LDAP_CALL ldap_next_tmplcol(ldap_disptmpl*, ldap_tmplitem*,
                                                      ldap_tmplitem* col) {
  return col == nullptr ? nullptr : col->ti_next_in_row;
}

// Every text is a string literal, so callers must not change or free it. Any code not listed gives
// the unknown text.
extern "C" char* LDAP_CALL ldap_tmplerr2string(int err) {
  const char* text = "Unknown error";
  switch (err) {
    case LDAP_TMPL_ERR_VERSION:
      text = "Bad template version";
      break;
    case LDAP_TMPL_ERR_MEM:
      text = "Out of memory";
      break;
    case LDAP_TMPL_ERR_SYNTAX:
      text = "Bad template syntax";
      break;
    case LDAP_TMPL_ERR_FILE:
      text = "File error reading template";
      break;
    default:
      break;
  }
  return const_cast<char*>(text);
}
