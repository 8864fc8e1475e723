// Reads display-template files into a chain of templates, and frees such
// chains. A file is a version line followed by templates; each template is
// a fixed sequence of lines and sections, a section ending at END (or a
// line of blanks), the last one also at the end of the input.

#include <cstdlib>

#include "core/memory.h"
#include "ldap.h"
#include "utilities/config_file.h"
#include "utilities/config_tokenizer.h"

namespace almanac {

namespace {

// A word in a template file and the value it maps to; the word is matched with config_keyword_is.
struct Keyword {
  const char* word;
  uint32_t value;
};

// Names allowed for an item's syntax; "adddnact" and "addact" both give LDAP_SYN_ADDDNACTION.
constexpr Keyword kSyntaxes[] = {
    {"cis", LDAP_SYN_CASEIGNORESTR},
    {"mls", LDAP_SYN_MULTILINESTR},
    {"dn", LDAP_SYN_DN},
    {"bool", LDAP_SYN_BOOLEAN},
    {"jpeg", LDAP_SYN_JPEGIMAGE},
    {"jpegbtn", LDAP_SYN_JPEGBUTTON},
    {"fax", LDAP_SYN_FAXIMAGE},
    {"faxbtn", LDAP_SYN_FAXBUTTON},
    {"audiobtn", LDAP_SYN_AUDIOBUTTON},
    {"time", LDAP_SYN_TIME},
    {"date", LDAP_SYN_DATE},
    {"url", LDAP_SYN_LABELEDURL},
    {"searchact", LDAP_SYN_SEARCHACTION},
    {"linkact", LDAP_SYN_LINKACTION},
    {"adddnact", LDAP_SYN_ADDDNACTION},
    {"addact", LDAP_SYN_ADDDNACTION},
    {"verifyact", LDAP_SYN_VERIFYDNACTION},
    {"mail", LDAP_SYN_RFC822ADDR},
};

// Options an item line may add after its syntax, each after a comma.
constexpr Keyword kItemOptions[] = {
    {"ro", LDAP_DITEM_OPT_READONLY},
    {"sort", LDAP_DITEM_OPT_SORTVALUES},
    {"1val", LDAP_DITEM_OPT_SINGLEVALUED},
    {"hide", LDAP_DITEM_OPT_HIDEIFEMPTY},
    {"required", LDAP_DITEM_OPT_VALUEREQUIRED},
    {"hideiffalse", LDAP_DITEM_OPT_HIDEIFFALSE},
};

// Words allowed on a template's options line.
constexpr Keyword kTemplateOptions[] = {
    {"addable", LDAP_DTMPL_OPT_ADDABLE},
    {"modrdn", LDAP_DTMPL_OPT_ALLOWMODRDN},
    {"altview", LDAP_DTMPL_OPT_ALTVIEW},
};

template <size_t N>
bool look_up(const Keyword (&table)[N], const char* word, uint32_t* value) {
  for (const Keyword& k : table) {
    if (config_keyword_is(word, k.word)) {
      *value = k.value;
      return true;
    }
  }
  return false;
}

// Frees one item's own strings and arguments only; the row and column links are walked by
// free_template.
void free_item(ldap_tmplitem* item) {
  mem_free(item->ti_attrname);
  mem_free(item->ti_label);
  ldap_value_free(item->ti_args);
  mem_free(item);
}

// Frees one template and everything it owns, but not dt_next: ldap_free_templates walks the chain.
// Fields are freed whether or not they were filled, so a half-read calloc'd template can come
// here.
void free_template(ldap_disptmpl* t) {
  mem_free(t->dt_name);
  mem_free(t->dt_pluralname);
  mem_free(t->dt_iconname);
  mem_free(t->dt_authattrname);
  mem_free(t->dt_defrdnattrname);
  mem_free(t->dt_defaddlocation);
  for (ldap_oclist* oc = t->dt_oclist; oc != nullptr;) {
    ldap_oclist* next = oc->oc_next;
    ldap_value_free(oc->oc_objclasses);
    mem_free(oc);
    oc = next;
  }
  for (ldap_adddeflist* ad = t->dt_adddeflist; ad != nullptr;) {
    ldap_adddeflist* next = ad->ad_next;
    mem_free(ad->ad_attrname);
    mem_free(ad->ad_value);
    mem_free(ad);
    ad = next;
  }
  // Items form a grid: row heads are linked by ti_next_in_col, and each row continues through
  // ti_next_in_row.
  for (ldap_tmplitem* row = t->dt_items; row != nullptr;) {
    // Taken before the inner loop, which frees the row head too.
    ldap_tmplitem* next_row = row->ti_next_in_col;
    for (ldap_tmplitem* col = row; col != nullptr;) {
      ldap_tmplitem* next_col = col->ti_next_in_row;
      free_item(col);
      col = next_col;
    }
    row = next_row;
  }
  mem_free(t);
}

// Reads a line that must hold exactly one token. Returns 0 with a copy of
// it in *out (null for an empty token when empty_is_none), or an error.
int read_single(ConfigCursor& cursor, bool empty_is_none, char** out) {
  ConfigLine line;
  if (line.read(cursor) < 0) return LDAP_TMPL_ERR_MEM;
  if (line.count() != 1) return LDAP_TMPL_ERR_SYNTAX;
  // *out is left as it was, which stays null in a calloc'd template.
  if (empty_is_none && line[0][0] == '\0') return 0;
  *out = duplicate_string(line[0]);
  return *out == nullptr ? LDAP_TMPL_ERR_MEM : 0;
}

// Reads "syntax[,option...]" into the item.
int read_syntax(char* token, ldap_tmplitem* item) {
  // Options are taken off from the right: for "cis,ro,sort", "sort" is looked up, then the token
  // is cut to "cis,ro", then "ro", leaving "cis" as the syntax. The token is changed in place, and
  // an empty or unknown option fails.
  char* comma = nullptr;
  for (char* p = token; *p != '\0'; ++p) {
    if (*p == ',') comma = p;
  }
  while (comma != nullptr) {
    uint32_t bit = 0;
    if (!look_up(kItemOptions, comma + 1, &bit)) return LDAP_TMPL_ERR_SYNTAX;
    item->ti_options |= bit;
    *comma = '\0';
    comma = nullptr;
    for (char* p = token; *p != '\0'; ++p) {
      if (*p == ',') comma = p;
    }
  }
  return look_up(kSyntaxes, token, &item->ti_syntaxid) ? 0 : LDAP_TMPL_ERR_SYNTAX;
}

// Builds an item from an "item" line of at least four tokens.
int make_item(const ConfigLine& line, ldap_tmplitem** out) {
  // Zeroed, so free_item can release an item that failed halfway.
  auto* item = static_cast<ldap_tmplitem*>(mem_calloc(1, sizeof(ldap_tmplitem)));
  if (item == nullptr) return LDAP_TMPL_ERR_MEM;
  int rc = read_syntax(line[1], item);
  if (rc == 0) {
    item->ti_label = duplicate_string(line[2]);
    if (item->ti_label == nullptr) rc = LDAP_TMPL_ERR_MEM;
  }
  // An empty attribute token leaves ti_attrname null.
  if (rc == 0 && line[3][0] != '\0') {
    item->ti_attrname = duplicate_string(line[3]);
    if (item->ti_attrname == nullptr) rc = LDAP_TMPL_ERR_MEM;
  }
  if (rc == 0 && line.count() > 4) {
    // Every token after the fourth becomes an argument of the item.
    item->ti_args = ldap_charray_dup(line.tokens() + 4);
    if (item->ti_args == nullptr) rc = LDAP_TMPL_ERR_MEM;
  }
  if (rc != 0) {
    free_item(item);
    return rc;
  }
  *out = item;
  return 0;
}

// The parts of a template read after its names and options.
int read_object_classes(ConfigCursor& cursor, ldap_disptmpl* t) {
  // Appending through a tail pointer keeps the file's order. Each nonblank line becomes one node
  // holding all of that line's tokens, and a blank line ends the section.
  ldap_oclist** tail = &t->dt_oclist;
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_TMPL_ERR_MEM;
    if (n == 0) return 0;
    auto* node = static_cast<ldap_oclist*>(mem_calloc(1, sizeof(ldap_oclist)));
    if (node == nullptr) return LDAP_TMPL_ERR_MEM;
    node->oc_objclasses = line.release();
    *tail = node;
    tail = &node->oc_next;
  }
}

int read_add_defaults(ConfigCursor& cursor, ldap_disptmpl* t) {
  ldap_adddeflist** tail = &t->dt_adddeflist;
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_TMPL_ERR_MEM;
    if (n == 0) return 0;
    int source = 0;
    // The forms accepted are "constant attr value" with three tokens and "addersdn attr" with two.
    if (n == 3 && config_keyword_is(line[0], "constant")) {
      source = LDAP_ADSRC_CONSTANTVALUE;
    } else if (n == 2 && config_keyword_is(line[0], "addersdn")) {
      source = LDAP_ADSRC_ADDERSDN;
    } else {
      return LDAP_TMPL_ERR_SYNTAX;
    }
    auto* node = static_cast<ldap_adddeflist*>(mem_calloc(1, sizeof(ldap_adddeflist)));
    if (node == nullptr) return LDAP_TMPL_ERR_MEM;
    *tail = node;
    tail = &node->ad_next;
    node->ad_source = source;
    node->ad_attrname = duplicate_string(line[1]);
    if (node->ad_attrname == nullptr) return LDAP_TMPL_ERR_MEM;
    if (source == LDAP_ADSRC_CONSTANTVALUE) {
      node->ad_value = duplicate_string(line[2]);
      if (node->ad_value == nullptr) return LDAP_TMPL_ERR_MEM;
    }
  }
}

// Example: item A, item B, samerow, item C, item D. A heads the first row, B starts a row below
// it, C follows B in B's row, and D starts the next row below B.
int read_items(ConfigCursor& cursor, ldap_disptmpl* t) {
  ldap_tmplitem* row = nullptr;   // head of the current row
  ldap_tmplitem* last = nullptr;  // the item placed last
  bool same_row = false;
  for (;;) {
    ConfigLine line;
    int n = line.read(cursor);
    if (n < 0) return LDAP_TMPL_ERR_MEM;
    if (n == 0) return 0;
    // samerow only affects the item that follows it, because the flag is reset after every item.
    // Before the first item it has no effect.
    if (config_keyword_is(line[0], "samerow")) {
      same_row = true;
      continue;
    }
    if (n < 4 || !config_keyword_is(line[0], "item")) return LDAP_TMPL_ERR_SYNTAX;
    ldap_tmplitem* item = nullptr;
    if (int rc = make_item(line, &item); rc != 0) return rc;
    if (row == nullptr) {
      t->dt_items = item;
      row = item;
    } else if (same_row) {
      last->ti_next_in_row = item;
    } else {
      row->ti_next_in_col = item;
      row = item;
    }
    last = item;
    same_row = false;
  }
}

// Reads one template into *out; 0 with *out null when none follows.
int read_template(ConfigCursor& cursor, ldap_disptmpl** out) {
  *out = nullptr;
  // The sections must come in this order: name, plural name, icon, options, object classes, auth
  // attribute (may be empty), default RDN attribute, default add location (may be empty), add
  // defaults, items.
  ConfigLine name;
  int n = name.read(cursor);
  if (n < 0) return LDAP_TMPL_ERR_MEM;
  // A blank line where a name should be means no template follows.
  if (n == 0) return 0;
  if (n != 1) return LDAP_TMPL_ERR_SYNTAX;
  auto* t = static_cast<ldap_disptmpl*>(mem_calloc(1, sizeof(ldap_disptmpl)));
  if (t == nullptr) return LDAP_TMPL_ERR_MEM;
  int rc = 0;
  t->dt_name = duplicate_string(name[0]);
  if (t->dt_name == nullptr) rc = LDAP_TMPL_ERR_MEM;
  if (rc == 0) rc = read_single(cursor, false, &t->dt_pluralname);
  if (rc == 0) rc = read_single(cursor, false, &t->dt_iconname);
  if (rc == 0) {
    ConfigLine options;
    n = options.read(cursor);
    if (n < 0) {
      rc = LDAP_TMPL_ERR_MEM;
    } else if (n == 0) {
      rc = LDAP_TMPL_ERR_SYNTAX;
    } else {
      for (int i = 0; i < n; ++i) {
        uint32_t bit = 0;
        // Unknown option words are skipped, but the options line itself must not be blank.
        if (look_up(kTemplateOptions, options[i], &bit)) t->dt_options |= bit;
      }
    }
  }
  if (rc == 0) rc = read_object_classes(cursor, t);
  if (rc == 0) rc = read_single(cursor, true, &t->dt_authattrname);
  if (rc == 0) rc = read_single(cursor, false, &t->dt_defrdnattrname);
  if (rc == 0) rc = read_single(cursor, true, &t->dt_defaddlocation);
  if (rc == 0) rc = read_add_defaults(cursor, t);
  if (rc == 0) rc = read_items(cursor, t);
  // Everything already attached to t is freed with it.
  if (rc != 0) {
    free_template(t);
    return rc;
  }
  *out = t;
  return 0;
}

int read_templates(const char* buf, size_t length, ldap_disptmpl** tmpllistp) {
  ConfigCursor cursor{buf, length};
  {
    ConfigLine version;
    int n = version.read(cursor);
    if (n < 0) return LDAP_TMPL_ERR_MEM;
    // The first line must be exactly "version N". atoi gives 0 for text that is not a number.
    if (n != 2 || !config_keyword_is(version[0], "version")) return LDAP_TMPL_ERR_SYNTAX;
    if (std::atoi(version[1]) != LDAP_TEMPLATE_VERSION) return LDAP_TMPL_ERR_VERSION;
  }
  ldap_disptmpl* chain = nullptr;
  ldap_disptmpl** tail = &chain;
  // Templates are read until the input is used up or a template read returns none.
  while (cursor.left > 0) {
    ldap_disptmpl* t = nullptr;
    int rc = read_template(cursor, &t);
    if (rc != 0) {
      // On any error the templates read so far are freed, and *tmpllistp keeps the null the caller
      // set.
      ldap_free_templates(chain);
      return rc;
    }
    if (t == nullptr) break;
    *tail = t;
    tail = &t->dt_next;
  }
  *tmpllistp = chain;
  return 0;
}

}  // namespace

}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_init_templates_buf(const char* buf, long buflen,
                                                 ldap_disptmpl** tmpllistp) {
  if (tmpllistp == nullptr) return LDAP_TMPL_ERR_SYNTAX;
  *tmpllistp = nullptr;
  // A negative length is refused, and so is a null buffer that claims bytes.
  if (buflen < 0 || (buf == nullptr && buflen > 0)) return LDAP_TMPL_ERR_SYNTAX;
  return read_templates(buf, static_cast<size_t>(buflen), tmpllistp);
}

extern "C" int LDAP_CALL ldap_init_templates(const char* file, ldap_disptmpl** tmpllistp) {
  if (tmpllistp == nullptr) return LDAP_TMPL_ERR_SYNTAX;
  *tmpllistp = nullptr;
  // The callback hands the file's bytes to read_templates, which fills *tmpllistp.
  return parse_config_file(file, [&](const char* bytes, size_t length) {
    return read_templates(bytes, length, tmpllistp);
  });
}

extern "C" void LDAP_CALL ldap_free_templates(ldap_disptmpl* tmpllist) {
  // Each next pointer is taken before its template is freed.
  while (tmpllist != nullptr) {
    ldap_disptmpl* next = tmpllist->dt_next;
    free_template(tmpllist);
    tmpllist = next;
  }
}
