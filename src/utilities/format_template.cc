// An entry laid out by a display template: row after row, each row's
// items in column order, every item's values written through the values
// core with the item's label and syntax, or its search action performed.

#include <cstring>

#include "core/ascii.h"
#include "core/error_state.h"
#include "utilities/format_layout.h"

namespace almanac {
namespace {

constexpr uint32_t kSyntaxSearchAction = 0x1000000Du;
constexpr uint32_t kItemSort = 0x2;
constexpr uint32_t kItemHide = 0x8;
constexpr uint32_t kItemHideIfFalse = 0x20;

bool says_true(const char* value) noexcept { return value[0] == 'T' || value[0] == 't'; }

// One item of the template against the entry: the values it shows and
// whether they come from the entry (and so are freed after use).
class ItemValues {
 public:
  ItemValues(const FormatOutput& out, LDAPMessage* entry, const struct ldap_tmplitem* item,
             char** defattrs, char*** defvals) noexcept {
    const char* attr = item->ti_attrname;
    if (attr == nullptr) return;
    vals_ = ldap_get_values(out.ld, entry, attr);
    if (vals_ != nullptr) {
      owned_ = true;
      if ((item->ti_options & kItemSort) != 0 && vals_[0] != nullptr && vals_[1] != nullptr) {
        // A failed sort leaves the values as they came.
        (void)ldap_sort_values(out.ld, vals_, ldap_sort_strcasecmp);
      }
    } else if ((item->ti_options & kItemHide) == 0) {
      vals_ = default_values(defattrs, defvals, attr);
    }
  }
  ItemValues(const ItemValues&) = delete;
  ItemValues& operator=(const ItemValues&) = delete;
  ~ItemValues() {
    if (owned_) ldap_value_free(vals_);
  }

  char** get() const noexcept { return vals_; }
  const char* first() const noexcept { return vals_ != nullptr ? vals_[0] : nullptr; }

 private:
  char** vals_ = nullptr;
  bool owned_ = false;
};

// What write_item gives for an item that wrote nothing: the last result
// stands.
constexpr int kNothingWritten = -1;

// Handles one item; returns its result, or kNothingWritten.
int write_item(const FormatOutput& out, LDAPMessage* entry, const char* dn,
               const struct ldap_tmplitem* item, char** defattrs, char*** defvals, int width,
               unsigned long opts, const char* base) noexcept {
  ItemValues values(out, entry, item, defattrs, defvals);
  const char* first = values.first();
  bool shown = first != nullptr;
  if (shown && (item->ti_syntaxid & kSyntaxClassMask) == kSyntaxClassBoolean &&
      (item->ti_options & kItemHideIfFalse) != 0) {
    shown = says_true(first);
  }
  if (item->ti_syntaxid == kSyntaxSearchAction) {
    if ((opts & kOptBodyOnlyAndActions) == 0) return kNothingWritten;
    if (item->ti_attrname != nullptr && !(shown && says_true(first))) return kNothingWritten;
    return search_action(out, entry, dn, item, base);
  }
  if (!shown) return kNothingWritten;
  return write_values(out, values.get(), item->ti_label, width, item->ti_syntaxid);
}

}  // namespace

char** default_values(char** defattrs, char*** defvals, const char* attr) noexcept {
  if (defattrs == nullptr || defvals == nullptr || attr == nullptr) return nullptr;
  for (int i = 0; defattrs[i] != nullptr; ++i) {
    if (equal_ignoring_ascii_case(defattrs[i], attr)) return defvals[i];
  }
  return nullptr;
}

int template_label_width(const struct ldap_disptmpl* tmpl) noexcept {
  size_t longest = 0;
  for (const ldap_tmplitem* row = tmpl->dt_items; row != nullptr; row = row->ti_next_in_col) {
    for (const ldap_tmplitem* col = row; col != nullptr; col = col->ti_next_in_row) {
      if (col->ti_label == nullptr) continue;
      size_t n = std::strlen(col->ti_label);
      if (n > longest) longest = n;
    }
  }
  // Labels come from a file; a width that does not fit an int is useless.
  constexpr size_t kMostWidth = 4096;
  return static_cast<int>((longest < kMostWidth ? longest : kMostWidth) + 3);
}

int template_layout(const FormatOutput& out, LDAPMessage* entry, const char* dn,
                    struct ldap_disptmpl* tmpl, char** defattrs, char*** defvals, int width,
                    unsigned long opts, const char* base) noexcept {
  int rc = LDAP_SUCCESS;
  for (ldap_tmplitem* row = ldap_first_tmplrow(tmpl); row != nullptr;
       row = ldap_next_tmplrow(tmpl, row)) {
    if (!may_continue(rc)) break;
    // Every item of a row is written; an error in it ends the walk after
    // the row, even when a later column of the row succeeds.
    int row_rc = rc;
    for (ldap_tmplitem* col = ldap_first_tmplcol(tmpl, row); col != nullptr;
         col = ldap_next_tmplcol(tmpl, row, col)) {
      int r = write_item(out, entry, dn, col, defattrs, defvals, width, opts, base);
      if (r == kNothingWritten) continue;
      if (may_continue(row_rc)) row_rc = r;
    }
    rc = row_rc;
  }
  return rc;
}

}  // namespace almanac
