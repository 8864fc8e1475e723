// Writing a whole entry as text or HTML (ldap_entry2text, ldap_entry2html
// and their _search forms): a heading with the DN, then the entry's
// values laid out by a display template or, without one, attribute by
// attribute, each through the values core.

#include <cstring>

#include "core/error_state.h"
#include "core/memory.h"
#include "utilities/format_layout.h"
#include "utilities/format_piece.h"
#include "utilities/format_values.h"

namespace almanac {
namespace {

// The opts bit that adds the parent and browse-below links to a full HTML heading.
constexpr unsigned long kOptNavigation = 0x4;

// The text after the first "=" of an RDN, or the whole RDN.
const char* rdn_value(const char* rdn) noexcept {
  // For "ou=Sales" this gives "Sales"; an RDN with no "=" comes back whole.
  const char* eq = std::strchr(rdn, '=');
  return eq != nullptr ? eq + 1 : rdn;
}

// Composes output in pieces over the caller's work buffer and hands each finished piece to the
// write callback. ok_ latches false once any piece failed to compose, so format_entry sees a
// memory failure even where the flush result was ignored. out_ is held by reference, so the
// FormatOutput must outlive the writer.
class EntryWriter {
 public:
  EntryWriter(const FormatOutput& out, const char* dn) noexcept
      : out_(out), piece_(out.buffer), dn_(dn) {}

  bool ok() const noexcept { return ok_; }

  // Writes the piece composed so far and starts the next.
  int flush() noexcept {
    // A piece that could not be composed is dropped rather than written half-made, and clearing it
    // lets the next piece start fresh.
    if (!piece_.ok()) {
      ok_ = false;
      piece_.clear();
      return LDAP_NO_MEMORY;
    }
    int r = piece_.write(out_.proc, out_.parm);
    piece_.clear();
    return r;
  }

  void text(const char* s) noexcept { piece_.append(s); }
  void html_text(const char* s) noexcept { piece_.append_html(s); }
  void eol() noexcept { piece_.append(out_.eol); }
  void url_escaped(const char* s) noexcept { piece_.append_url_escaped(s); }
  void dn_line() noexcept {
    // The DN is composed into the piece by compose_dn_line and written as one piece; nothing is
    // flushed when composing fails.
    if (!compose_dn_line(out_, &piece_, dn_, 0, "")) return;
    (void)flush();
  }

  void html_heading(const char* name, unsigned long opts) noexcept {
    // When opts shares any bit with kOptBodyOnlyAndActions, the document head, title and H3
    // heading are left out and only the rule is written. Otherwise the DN appears twice, once in
    // the title and once in the heading.
    if ((opts & kOptBodyOnlyAndActions) == 0) {
      text("<HTML>"), eol(), text("<HEAD>"), eol(), text("<TITLE>"), eol(), html_text(name),
          text(" - ");
      (void)flush();
      dn_line();
      // The end of line comes before each closing or opening tag here,
      // and the name follows "<H3>" directly.
      eol(), text("</TITLE>"), eol(), text("</HEAD>"), eol(), text("<BODY>"), eol(), text("<H3>");
      html_text(name), text(" - ");
      (void)flush();
      dn_line();
      text("</H3>"), eol();
      (void)flush();
      if ((opts & kOptNavigation) != 0) navigation();
    }
    text("<HR>");
    (void)flush();
  }

  void text_heading() noexcept {
    // Text output puts the DN on its own line between double quotes.
    text("\"");
    (void)flush();
    dn_line();
    text("\""), eol();
    (void)flush();
  }

  void html_footing() noexcept {
    text("</BODY>"), eol(), text("</HTML>"), eol();
    (void)flush();
  }

  void navigation() noexcept {
    char** rdns = ldap_explode_dn(dn_, 0);
    if (rdns == nullptr) return;
    bool has_parent = rdns[0] != nullptr && rdns[1] != nullptr;
    text("<A HREF=\""), html_text(out_.url_prefix);
    for (int i = 1; has_parent && rdns[i] != nullptr; ++i) {
      if (i > 1) url_escaped(", ");
      url_escaped(rdns[i]);
    }
    text(has_parent ? "" : "??one"), text("\">Move Up To <EM>");
    html_text(has_parent ? rdn_value(rdns[1]) : "The World");
    text("</EM></A>"), eol(), text("<BR>");
    (void)flush();
    text("<A HREF=\""), html_text(out_.url_prefix), url_escaped(dn_);
    text("??one?(!(objectClass=dsa))\">Browse Below <EM>");
    html_text(rdns[0] != nullptr ? rdn_value(rdns[0]) : "");
    text("</EM></A>"), eol(), eol();
    (void)flush();
    ldap_value_free(rdns);
  }

 private:
  const FormatOutput& out_;
  Piece piece_;
  const char* dn_;
  bool ok_ = true;
};

// Without a template, each attribute of the entry is written in entry order, all with kSyntaxCis
// and the same label width. An attribute whose values cannot be read from the entry takes them
// from defattrs/defvals. Only values read from the entry are freed here; the defaults stay the
// caller's. An ASCII lowercase first letter is upper-cased in place, so "mail" is labelled "Mail".
// The loop stops once may_continue rejects the last result.
int plain_layout(const FormatOutput& out, LDAPMessage* entry, char** defattrs, char*** defvals,
                 int width) noexcept {
  int rc = LDAP_SUCCESS;
  BerElement* ber = nullptr;
  char* attr = ldap_first_attribute(out.ld, entry, &ber);
  for (; attr != nullptr; attr = ldap_next_attribute(out.ld, entry, ber)) {
    if (!may_continue(rc)) {
      ldap_memfree(attr);
      break;
    }
    char** vals = ldap_get_values(out.ld, entry, attr);
    bool from_entry = vals != nullptr;
    if (!from_entry) vals = default_values(defattrs, defvals, attr);
    if (attr[0] >= 'a' && attr[0] <= 'z') attr[0] = static_cast<char>(attr[0] - 'a' + 'A');
    rc = write_values(out, vals, attr, width, kSyntaxCis);
    if (from_entry) ldap_value_free(vals);
    ldap_memfree(attr);
  }
  // The walk ends with no attribute both at the end of the list (error
  // state 0) and when it fails: a failure must not pass for a short entry.
  if (attr == nullptr && rc == LDAP_SUCCESS) rc = ldap_get_lderrno(out.ld, nullptr, nullptr);
  if (ber != nullptr) ldap_ber_free(ber, 0);
  return rc;
}

int format_entry(LDAP* ld, char* buf, const char* base, LDAPMessage* entry,
                 struct ldap_disptmpl* tmpl, char** defattrs, char*** defvals,
                 LDAP_WRITE_CALLBACK* writeproc, void* writeparm, const char* eol, int rdncount,
                 unsigned long opts, const char* urlprefix) noexcept {
  // With no handle there is nowhere to record the error, so it is only returned.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Only a search-entry message can be formatted; anything else is a parameter error recorded on
  // ld.
  if (writeproc == nullptr || entry == nullptr || ldap_msgtype(entry) != LDAP_RES_SEARCH_ENTRY) {
    return record_error(ld, LDAP_PARAM_ERROR);
  }
  char* dn = ldap_get_dn(ld, entry);
  if (dn == nullptr) return ldap_get_lderrno(ld, nullptr, nullptr);
  WorkBuffer work(buf);
  if (work.get() == nullptr) {
    ldap_memfree(dn);
    return record_error(ld, LDAP_NO_MEMORY);
  }
  FormatOutput out{ld,       work.get(), writeproc, writeparm, eol != nullptr ? eol : "",
                   rdncount, urlprefix};
  int rc = LDAP_SUCCESS;
  {
    // The writer lives in this inner scope so that it is gone before dn, which it points to, is
    // freed.
    EntryWriter w(out, dn);
    // Without a template, or with one that has no name, the heading reads "Entry".
    const char* name = tmpl != nullptr && tmpl->dt_name != nullptr ? tmpl->dt_name : "Entry";
    if (out.html()) {
      w.html_heading(name, opts);
    } else {
      w.text_heading();
    }
    int width = kDefaultLabelWidth;
    // Label width is measured over the template only when auto width is asked for; plain layout
    // keeps the default.
    if (tmpl != nullptr && (opts & kOptAutoLabelWidth) != 0) width = template_label_width(tmpl);
    if (!w.ok()) {
      // The heading could not be composed: nothing more is written.
    } else if (tmpl != nullptr) {
      rc = template_layout(out, entry, dn, tmpl, defattrs, defvals, width, opts, base);
    } else {
      rc = plain_layout(out, entry, defattrs, defvals, width);
    }
    // The HTML footing is written even after a failed layout, so the document opened by the full
    // heading is closed.
    if (out.html() && (opts & kOptBodyOnlyAndActions) == 0) w.html_footing();
    // A memory failure in any piece overrides the layout's result.
    if (!w.ok()) rc = record_error(ld, LDAP_NO_MEMORY);
  }
  ldap_memfree(dn);
  return rc;
}

// The template of tmpllist for the entry's object classes, taken from
// entry or, without one, read from the server.
struct ldap_disptmpl* template_for(LDAP* ld, const char* dn, LDAPMessage* entry,
                                   struct ldap_disptmpl* tmpllist) noexcept {
  // The name is a writable array because the values and search calls take char*.
  char objectclass[] = "objectClass";
  char** classes = nullptr;
  if (entry != nullptr) {
    classes = ldap_get_values(ld, entry, objectclass);
  } else {
    char* attrs[] = {objectclass, nullptr};
    // Without an entry, the classes come from a base search of dn bounded by kFormatSearchSeconds.
    // A failed search leaves classes null, for which ldap_oc2template returns no template.
    struct timeval tv = {kFormatSearchSeconds, 0};
    LDAPMessage* res = nullptr;
    if (ldap_search_st(ld, dn, LDAP_SCOPE_BASE, "objectClass=*", attrs, 0, &tv, &res) ==
        LDAP_SUCCESS) {
      LDAPMessage* e = ldap_first_entry(ld, res);
      if (e != nullptr) classes = ldap_get_values(ld, e, objectclass);
    }
    ldap_msgfree(res);
  }
  struct ldap_disptmpl* tmpl = ldap_oc2template(classes, tmpllist);
  ldap_value_free(classes);
  return tmpl;
}

int format_entry_search(LDAP* ld, char* dn, char* base, LDAPMessage* entry,
                        struct ldap_disptmpl* tmpllist, char** defattrs, char*** defvals,
                        LDAP_WRITE_CALLBACK* writeproc, void* writeparm, char* eol, int rdncount,
                        unsigned long opts, char* urlprefix) noexcept {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (dn == nullptr && entry == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // The work buffer for format_entry is allocated here, and MemBlock frees it on every return.
  MemBlock buffer(mem_alloc(kWorkBufferSize));
  if (buffer.get() == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  char* own_dn = nullptr;
  // Without a dn, the entry's own DN is used and then freed at the end.
  if (dn == nullptr) {
    own_dn = ldap_get_dn(ld, entry);
    if (own_dn == nullptr) return ldap_get_lderrno(ld, nullptr, nullptr);
    dn = own_dn;
  }
  struct timeval tv = {kFormatSearchSeconds, 0};
  struct ldap_disptmpl* tmpl = nullptr;
  char** fetch = nullptr;
  if (tmpllist != nullptr) {
    tmpl = template_for(ld, dn, entry, tmpllist);
    // Button items are shown on request only: their values are not read.
    if (tmpl != nullptr) fetch = ldap_tmplattrs(tmpl, nullptr, 1, kSyntaxDeferred);
  }
  LDAPMessage* res = nullptr;
  // The entry is read again by a base search; a given entry only supplies the DN and the object
  // classes. With no template, fetch is null and the search asks for all attributes. With a
  // template, it asks for the template's attributes whose syntax shares no bit with
  // kSyntaxDeferred, and for all attributes when none remain.
  int rc = ldap_search_st(ld, dn, LDAP_SCOPE_BASE, "objectClass=*", fetch, 0, &tv, &res);
  ldap_value_free(fetch);
  LDAPMessage* found = rc == LDAP_SUCCESS ? ldap_first_entry(ld, res) : nullptr;
  if (found != nullptr) {
    rc = format_entry(ld, static_cast<char*>(buffer.get()), base, found, tmpl, defattrs, defvals,
                      writeproc, writeparm, eol, rdncount, opts, urlprefix);
  } else {
    rc = ldap_get_lderrno(ld, nullptr, nullptr);
    // A search that ends well without the entry has not read it.
    if (rc == LDAP_SUCCESS) rc = record_error(ld, LDAP_NO_SUCH_OBJECT);
  }
  ldap_msgfree(res);
  ldap_memfree(own_dn);
  return rc;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_entry2text(LDAP* ld, char* buf, LDAPMessage* entry,
                                         struct ldap_disptmpl* tmpl, char** defattrs,
                                         char*** defvals, LDAP_WRITE_CALLBACK* writeproc,
                                         void* writeparm, char* eol, int rdncount,
                                         unsigned long opts) {
  // The text form passes no base and no URL prefix.
  return format_entry(ld, buf, nullptr, entry, tmpl, defattrs, defvals, writeproc, writeparm, eol,
                      rdncount, opts, nullptr);
}

extern "C" int LDAP_CALL ldap_entry2html(LDAP* ld, char* buf, LDAPMessage* entry,
                                         struct ldap_disptmpl* tmpl, char** defattrs,
                                         char*** defvals, LDAP_WRITE_CALLBACK* writeproc,
                                         void* writeparm, char* eol, int rdncount,
                                         unsigned long opts, char* base, char* urlprefix) {
  return format_entry(ld, buf, base, entry, tmpl, defattrs, defvals, writeproc, writeparm, eol,
                      rdncount, opts, urlprefix != nullptr ? urlprefix : "ldap:///");
}

extern "C" int LDAP_CALL ldap_entry2text_search(LDAP* ld, char* dn, char* base, LDAPMessage* entry,
                                                struct ldap_disptmpl* tmpllist, char** defattrs,
                                                char*** defvals, LDAP_WRITE_CALLBACK* writeproc,
                                                void* writeparm, char* eol, int rdncount,
                                                unsigned long opts) {
  return format_entry_search(ld, dn, base, entry, tmpllist, defattrs, defvals, writeproc, writeparm,
                             eol, rdncount, opts, nullptr);
}

extern "C" int LDAP_CALL ldap_entry2html_search(LDAP* ld, char* dn, char* base, LDAPMessage* entry,
                                                struct ldap_disptmpl* tmpllist, char** defattrs,
                                                char*** defvals, LDAP_WRITE_CALLBACK* writeproc,
                                                void* writeparm, char* eol, int rdncount,
                                                unsigned long opts, char* urlprefix) {
  // Unlike ldap_entry2html, this passes a null urlprefix on unchanged.
  return format_entry_search(ld, dn, base, entry, tmpllist, defattrs, defvals, writeproc, writeparm,
                             eol, rdncount, opts, urlprefix);
}
