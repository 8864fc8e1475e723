// Describing one LDAP message for the trace: a bounds-checked walk over the
// encoded bytes (never trusting a length), one summary line per message,
// and at the higher level a hex dump that leaves out every byte the walk
// found to be a secret. A message the walk cannot follow to its end is
// dumped only as far as it was understood: what lies beyond is hidden, as
// it might be a secret.
#include <cstring>

#include "trace/output.h"
#include "trace/trace.h"

namespace almanac {

namespace {

using trace_detail::Line;
using trace_detail::trace_lock;

// One element: its tag octets as one number (as ber_tag_t holds them), its
// contents and where the element ends.
struct Tlv {
  // Holds up to four tag octets. The first octet sits lowest and each further octet is shifted in
  // below it: for example 0x9f 0x1f gives 0x9f1f.
  uint32_t tag = 0;
  const unsigned char* content = nullptr;
  size_t length = 0;
};

// A span of bytes being read, with the start of the whole message for
// offsets.
struct View {
  const unsigned char* p;
  const unsigned char* end;

  bool empty() const noexcept { return p >= end; }

  // Reads the next element and steps over it. False when the bytes do not
  // hold one (the view is then emptied, so loops end).
  bool next(Tlv* out) noexcept {
    // Example: bytes 04 03 61 62 63 give tag 0x04, length 3, content at 0x61, and p moves past
    // 0x63. In the long form, 30 82 01 00 gives length 256 from two length octets.
    if (p >= end) return false;
    const unsigned char* q = p;
    uint32_t tag = *q++;
    if ((tag & 0x1f) == 0x1f) {
      int more = 0;
      for (;;) {
        // At most three octets follow the first tag octet, so the tag always fits in 32 bits.
        if (q >= end || ++more > 3) return fail();
        const unsigned char b = *q++;
        tag = (tag << 8) | b;
        if ((b & 0x80) == 0) break;
      }
    }
    if (q >= end) return fail();
    size_t length = *q++;
    if (length & 0x80) {
      const size_t octets = length & 0x7f;
      // A zero count is the indefinite form. More than four length octets could not fit the 32
      // bits read here, so both are rejected.
      if (octets == 0 || octets > 4) return fail();  // indefinite or too long
      length = 0;
      for (size_t i = 0; i < octets; ++i) {
        if (q >= end) return fail();
        length = (length << 8) | *q++;
      }
    }
    // The length is compared with the bytes left instead of computing q + length, so a huge length
    // can never move p past end.
    if (length > static_cast<size_t>(end - q)) return fail();
    out->tag = tag;
    out->content = q;
    out->length = length;
    p = q + length;
    return true;
  }

  // Emptying the view makes every while (!empty()) loop over it stop.
  bool fail() noexcept {
    p = end;
    return false;
  }

  // The next element, which must have this tag.
  bool expect(uint32_t tag, Tlv* out) noexcept { return next(out) && out->tag == tag; }
  // Steps into the next element when it has this tag (an optional field).
  bool optional(uint32_t tag, Tlv* out) noexcept {
    // Looks only at the next first tag octet, so only single-octet tags can match here. Nothing is
    // consumed unless the tag matches.
    if (p >= end || *p != tag) return false;
    return next(out);
  }
};

View inside(const Tlv& t) noexcept { return View{t.content, t.content + t.length}; }

// Reads a big-endian two's complement number, sign-extended from the top bit of the first octet.
// For example, ff 7f goes -1 → -1 → -129. An empty value, or one longer than 8 octets, gives 0.
long long integer_of(const Tlv& t) noexcept {
  if (t.length == 0 || t.length > 8) return 0;
  long long v = (t.content[0] & 0x80) ? -1 : 0;
  for (size_t i = 0; i < t.length; ++i)
    v = static_cast<long long>((static_cast<unsigned long long>(v) << 8) | t.content[i]);
  return v;
}

// Ranges of the message that the dump leaves out, in order.
class Secrets {
 public:
  explicit Secrets(const unsigned char* base) noexcept : base_(base) {}
  // Ranges are kept as offsets from base_, the start of what is dumped. Zero-length ranges are
  // dropped, since nothing would need hiding.
  void add(const unsigned char* start, size_t length) noexcept {
    if (length == 0) return;
    // Past 64 ranges, the start of the first range that did not fit is kept, and everything from
    // there to the end is hidden.
    if (count_ == kMax) {
      // Too many to remember one by one: everything from here is hidden.
      if (!overflow_) overflow_at_ = static_cast<size_t>(start - base_);
      overflow_ = true;
      return;
    }
    ranges_[count_++] = Range{static_cast<size_t>(start - base_), length};
  }
  // Everything from offset on (a part the walk could not understand).
  void hide_from(size_t offset) noexcept {
    // Keeps the lowest start when this combines with an earlier overflow, so a later call can only
    // widen what is hidden.
    if (!overflow_ || offset < overflow_at_) overflow_at_ = offset;
    overflow_ = true;
  }
  // How many bytes from offset on are hidden (0: none).
  size_t hidden_at(size_t offset, size_t total) const noexcept {
    // A range matches only when it starts exactly at offset. dump reaches each range start because
    // it stops at the value next_hidden gives.
    if (overflow_ && offset >= overflow_at_) return total - offset;
    for (size_t i = 0; i < count_; ++i) {
      if (ranges_[i].offset == offset) return ranges_[i].length;
    }
    return 0;
  }
  // The first hidden offset after offset, or total.
  size_t next_hidden(size_t offset, size_t total) const noexcept {
    // Reports the overflow point only when it lies after offset; at or before offset, hidden_at
    // already covers it.
    size_t next = overflow_ && overflow_at_ > offset ? overflow_at_ : total;
    for (size_t i = 0; i < count_; ++i) {
      if (ranges_[i].offset > offset && ranges_[i].offset < next) next = ranges_[i].offset;
    }
    return next;
  }

 private:
  struct Range {
    size_t offset;
    size_t length;
  };
  static constexpr size_t kMax = 64;
  const unsigned char* base_;
  Range ranges_[kMax];
  size_t count_ = 0;
  bool overflow_ = false;
  size_t overflow_at_ = 0;
};

// What the describing walk shares.
struct Walk {
  LDAP* ld;
  Line* line;
  Secrets* secrets;
  const unsigned char* base;
  bool understood = true;  // false: the walk stopped early

  // Passes the raw name bytes and their length (no terminator) to is_secret_attribute.
  bool secret_name(const Tlv& name) const noexcept {
    return is_secret_attribute(ld, reinterpret_cast<const char*>(name.content), name.length);
  }
  void show_string(const Tlv& t, size_t max = 512) noexcept {
    line->quoted(t.content, t.length, max);
  }
  // For example, "cn;lang-en" is written as it stands, while a name that holds a space or is empty
  // goes through show_string with a limit of 128.
  void show_name(const Tlv& t) noexcept {
    // Attribute names and OIDs are short and plain; shown unquoted when so.
    bool plain = t.length > 0 && t.length <= 256;
    for (size_t i = 0; plain && i < t.length; ++i) {
      const unsigned char c = t.content[i];
      plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ';' || c == '_';
    }
    if (plain) {
      line->format("%.*s", static_cast<int>(t.length), reinterpret_cast<const char*>(t.content));
    } else {
      show_string(t, 128);
    }
  }
  // Records the bytes for the dump and writes only their length on the line.
  void hide(const Tlv& t) noexcept {
    secrets->add(t.content, t.length);
    line->hidden(t.length);
  }
  // Returns false, so a caller can mark the walk as stopped and fail in one step with return
  // w.broken().
  bool broken() noexcept {
    understood = false;
    return false;
  }
};

const char* scope_name(long long s) noexcept {
  switch (s) {
    case 0:
      return "base";
    case 1:
      return "one";
    case 2:
      return "sub";
    case 3:
      return "children";
    default:
      return "?";
  }
}

const char* deref_name(long long d) noexcept {
  switch (d) {
    case 0:
      return "never";
    case 1:
      return "searching";
    case 2:
      return "finding";
    case 3:
      return "always";
    default:
      return "?";
  }
}

// A value asserted on an attribute: shown, unless the attribute holds
// passwords.
void show_assertion_value(Walk& w, bool secret, const Tlv& value) noexcept {
  if (secret) {
    w.hide(value);
  } else {
    w.line->filter_value(value.content, value.length);
  }
}

// A search filter in the usual string form.
bool show_filter(Walk& w, const Tlv& f, int depth) noexcept {
  // Caps the nesting of and/or/not at 32 levels, so a crafted filter cannot recurse without limit.
  if (depth > 32) return w.broken();
  Line& l = *w.line;
  View v = inside(f);
  // The context tags of the Filter choice; any other tag stops the walk.
  switch (f.tag) {
    case 0xa0:  // and
    case 0xa1:  // or
      l.text(f.tag == 0xa0 ? "(&" : "(|");
      while (!v.empty()) {
        Tlv sub;
        if (!v.next(&sub) || !show_filter(w, sub, depth + 1)) return w.broken();
      }
      l.text(")");
      return true;
    case 0xa2: {  // not
      Tlv sub;
      l.text("(!");
      if (!v.next(&sub) || !show_filter(w, sub, depth + 1)) return w.broken();
      l.text(")");
      return true;
    }
    case 0xa3:    // equality
    case 0xa5:    // greater or equal
    case 0xa6:    // less or equal
    case 0xa8: {  // approximate
      Tlv type, value;
      if (!v.expect(0x04, &type) || !v.expect(0x04, &value)) return w.broken();
      const char* op = f.tag == 0xa3 ? "=" : f.tag == 0xa5 ? ">=" : f.tag == 0xa6 ? "<=" : "~=";
      l.text("(");
      w.show_name(type);
      l.text(op);
      show_assertion_value(w, w.secret_name(type), value);
      l.text(")");
      return true;
    }
    case 0xa4: {  // substrings
      Tlv type, parts;
      if (!v.expect(0x04, &type) || !v.expect(0x30, &parts)) return w.broken();
      const bool secret = w.secret_name(type);
      l.text("(");
      w.show_name(type);
      l.text("=");
      View pv = inside(parts);
      uint32_t last_tag = 0;
      while (!pv.empty()) {
        Tlv part;
        // Only 0x80, 0x81 and 0x82 parts are accepted. A "*" comes before every part but an
        // initial one, and a final "*" is added unless the last part was a final one. For example,
        // initial "ab" then final "yz" gives "(cn=ab*yz)", and an empty part list gives "(cn=*)".
        if (!pv.next(&part) || part.tag < 0x80 || part.tag > 0x82) return w.broken();
        if (part.tag != 0x80) l.text("*");
        show_assertion_value(w, secret, part);
        last_tag = part.tag;
      }
      if (last_tag != 0x82) l.text("*");
      l.text(")");
      return true;
    }
    case 0x87:  // present
      l.text("(");
      // A present filter is primitive: its content is the attribute name itself.
      w.show_name(f);
      l.text("=*)");
      return true;
    case 0xa9: {  // extensible
      l.text("(");
      Tlv t;
      // Looks ahead on a copy of the view, so whether the value is secret is known before it is
      // written, whatever order the fields come in.
      const bool secret = [&] {
        View peek = v;
        Tlv x;
        while (!peek.empty() && peek.next(&x)) {
          if (x.tag == 0x82 && w.secret_name(x)) return true;
        }
        return false;
      }();
      bool dn = false;
      // Any part that is missing stays empty: no type and no rule means nothing is written for
      // them, and a missing value is shown as empty.
      Tlv rule{}, type{}, value{};
      while (!v.empty()) {
        if (!v.next(&t)) return w.broken();
        if (t.tag == 0x81) rule = t;
        if (t.tag == 0x82) type = t;
        if (t.tag == 0x83) value = t;
        // dnAttributes is true when its first content octet is non-zero.
        if (t.tag == 0x84) dn = t.length > 0 && t.content[0] != 0;
      }
      if (type.content != nullptr) w.show_name(type);
      if (dn) l.text(":dn");
      if (rule.content != nullptr) {
        l.text(":");
        w.show_name(rule);
      }
      l.text(":=");
      show_assertion_value(w, secret, value);
      l.text(")");
      return true;
    }
    default:
      return w.broken();
  }
}

// A list of attribute names (search attributes).
bool show_names(Walk& w, const Tlv& list) noexcept {
  View v = inside(list);
  // An empty attribute list is shown as "(all)".
  if (v.empty()) {
    w.line->text("(all)");
    return true;
  }
  bool first = true;
  while (!v.empty()) {
    Tlv name;
    if (!v.expect(0x04, &name)) return w.broken();
    if (!first) w.line->text(",");
    w.show_name(name);
    first = false;
  }
  return true;
}

// An attribute with its values, as in add requests, modifications and
// entries: the name and how many values; the values of a password
// attribute are hidden (in the dump too).
bool show_attribute(Walk& w, const Tlv& attribute) noexcept {
  View v = inside(attribute);
  Tlv type, values;
  if (!v.expect(0x04, &type) || !v.expect(0x31, &values)) return w.broken();
  const bool secret = w.secret_name(type);
  w.show_name(type);
  View vv = inside(values);
  size_t count = 0;
  size_t hidden = 0;
  // Every value is counted, but the line never shows values, only the count. The values of a
  // secret attribute are also recorded so that the dump hides them.
  while (!vv.empty()) {
    Tlv value;
    if (!vv.next(&value)) return w.broken();
    ++count;
    if (secret) {
      w.secrets->add(value.content, value.length);
      hidden += value.length;
    }
  }
  w.line->format("(%zu", count);
  if (secret) w.line->format(", %zu bytes hidden", hidden);
  w.line->text(")");
  return true;
}

bool show_attributes(Walk& w, const Tlv& list) noexcept {
  View v = inside(list);
  bool first = true;
  while (!v.empty()) {
    Tlv attribute;
    if (!v.expect(0x30, &attribute)) return w.broken();
    w.line->text(first ? " " : ",");
    if (!show_attribute(w, attribute)) return false;
    first = false;
  }
  return true;
}

bool show_controls(Walk& w, View* v) noexcept {
  Tlv controls;
  // Controls are optional and come after the operation in the message.
  if (!v->optional(0xa0, &controls)) return true;
  w.line->text(" controls=");
  View cv = inside(controls);
  bool first = true;
  while (!cv.empty()) {
    Tlv control, oid, item;
    if (!cv.expect(0x30, &control)) return w.broken();
    View one = inside(control);
    if (!one.expect(0x04, &oid)) return w.broken();
    if (!first) w.line->text(",");
    w.show_name(oid);
    // The critical flag is optional; it is shown only when present and its first octet is
    // non-zero.
    if (one.optional(0x01, &item) && item.length > 0 && item.content[0] != 0)
      w.line->text("(critical)");
    first = false;
  }
  return true;
}

constexpr const char* kPasswordModifyOid = "1.3.6.1.4.1.4203.1.11.1";

bool is_oid(const Tlv& t, const char* oid) noexcept {
  return t.length == std::strlen(oid) && std::memcmp(t.content, oid, t.length) == 0;
}

bool describe_request(Walk& w, View* v, TraceMark* mark) noexcept {
  Line& l = *w.line;
  Tlv op;
  if (!v->next(&op)) return w.broken();
  View o = inside(op);
  switch (op.tag) {
    case 0x60: {  // bind
      Tlv version, name, auth;
      if (!o.expect(0x02, &version) || !o.expect(0x04, &name) || !o.next(&auth)) return w.broken();
      l.format("bind v%lld dn=", integer_of(version));
      w.show_string(name);
      // Simple credentials (0x80) and SASL credentials are hidden. Any other authentication method
      // is hidden whole, since its form is not known.
      if (auth.tag == 0x80) {
        l.text(" simple password ");
        w.hide(auth);
      } else if (auth.tag == 0xa3) {
        View s = inside(auth);
        Tlv mech, cred;
        if (!s.expect(0x04, &mech)) return w.broken();
        l.text(" sasl mechanism=");
        w.show_name(mech);
        if (s.optional(0x04, &cred)) {
          l.text(" credentials ");
          w.hide(cred);
        } else {
          l.text(" no credentials");
        }
      } else {
        l.format(" method 0x%x ", static_cast<unsigned>(auth.tag));
        w.hide(auth);
      }
      break;
    }
    case 0x42:  // unbind
      l.text("unbind");
      break;
    case 0x63: {  // search
      Tlv base, scope, deref, size, time, types, filter, attrs;
      if (!o.expect(0x04, &base) || !o.expect(0x0a, &scope) || !o.expect(0x0a, &deref) ||
          !o.expect(0x02, &size) || !o.expect(0x02, &time) || !o.expect(0x01, &types) ||
          !o.next(&filter)) {
        return w.broken();
      }
      l.text("search base=");
      w.show_string(base);
      l.format(" scope=%s deref=%s size=%lld time=%lld%s filter=", scope_name(integer_of(scope)),
               deref_name(integer_of(deref)), integer_of(size), integer_of(time),
               types.length > 0 && types.content[0] != 0 ? " typesonly" : "");
      if (!show_filter(w, filter, 0)) return false;
      if (!o.expect(0x30, &attrs)) return w.broken();
      l.text(" attrs=");
      if (!show_names(w, attrs)) return false;
      break;
    }
    case 0x66: {  // modify
      Tlv object, changes;
      if (!o.expect(0x04, &object) || !o.expect(0x30, &changes)) return w.broken();
      l.text("modify dn=");
      w.show_string(object);
      View cv = inside(changes);
      bool first = true;
      while (!cv.empty()) {
        Tlv change, kind, mod;
        if (!cv.expect(0x30, &change)) return w.broken();
        View c = inside(change);
        if (!c.expect(0x0a, &kind) || !c.expect(0x30, &mod)) return w.broken();
        const long long k = integer_of(kind);
        l.format("%s%s ", first ? " " : ", ",
                 k == 0   ? "add"
                 : k == 1 ? "delete"
                 : k == 2 ? "replace"
                 : k == 3 ? "increment"
                          : "?");
        if (!show_attribute(w, mod)) return false;
        first = false;
      }
      break;
    }
    case 0x68: {  // add
      Tlv entry, attributes;
      if (!o.expect(0x04, &entry) || !o.expect(0x30, &attributes)) return w.broken();
      l.text("add dn=");
      w.show_string(entry);
      if (!show_attributes(w, attributes)) return false;
      break;
    }
    case 0x4a:  // delete
      l.text("delete dn=");
      // A delete request is primitive: its content is the DN.
      w.show_string(op);
      break;
    case 0x6c: {  // modify DN
      Tlv entry, rdn, del, superior;
      if (!o.expect(0x04, &entry) || !o.expect(0x04, &rdn) || !o.expect(0x01, &del))
        return w.broken();
      l.text("rename dn=");
      w.show_string(entry);
      l.text(" newrdn=");
      w.show_string(rdn);
      l.text(del.length > 0 && del.content[0] != 0 ? " deleteoldrdn" : " keepoldrdn");
      if (o.optional(0x80, &superior)) {
        l.text(" newsuperior=");
        w.show_string(superior);
      }
      break;
    }
    case 0x6e: {  // compare
      Tlv entry, ava, type, value;
      if (!o.expect(0x04, &entry) || !o.expect(0x30, &ava)) return w.broken();
      View a = inside(ava);
      if (!a.expect(0x04, &type) || !a.expect(0x04, &value)) return w.broken();
      l.text("compare dn=");
      w.show_string(entry);
      l.text(" ");
      w.show_name(type);
      l.text("=");
      show_assertion_value(w, w.secret_name(type), value);
      break;
    }
    case 0x50:  // abandon
      // An abandon request is primitive: its content is the message ID to abandon.
      l.format("abandon #%lld", integer_of(op));
      break;
    case 0x77: {  // extended
      Tlv name, value;
      if (!o.expect(0x80, &name)) return w.broken();
      l.text("extended ");
      w.show_name(name);
      const bool secret = is_oid(name, kPasswordModifyOid);
      // Setting this on the mark makes describe_result hide the value of the reply to this
      // request; the same mark has to reach the response.
      if (secret && mark != nullptr) mark->hide_reply_value = 1;
      if (o.optional(0x81, &value)) {
        l.text(" value ");
        if (secret) {
          w.hide(value);
        } else {
          l.format("(%zu bytes)", value.length);
        }
      }
      break;
    }
    default:
      l.format("request of unknown type 0x%x", static_cast<unsigned>(op.tag));
      // The contents of an unknown request are hidden in the dump, as they might hold a secret.
      w.secrets->add(op.content, op.length);
      break;
  }
  return show_controls(w, v);
}

// These are the responses that carry an LDAPResult. Null for any other tag, which is how
// describe_response picks its path.
const char* response_name(uint32_t tag) noexcept {
  switch (tag) {
    case 0x61:
      return "bind";
    case 0x65:
      return "search";
    case 0x67:
      return "modify";
    case 0x69:
      return "add";
    case 0x6b:
      return "delete";
    case 0x6d:
      return "rename";
    case 0x6f:
      return "compare";
    case 0x78:
      return "extended";
    default:
      return nullptr;
  }
}

// An LDAPResult and what follows it in the response.
bool describe_result(Walk& w, const Tlv& op, TraceMark* mark) noexcept {
  Line& l = *w.line;
  View o = inside(op);
  Tlv code, matched, text;
  if (!o.expect(0x0a, &code) || !o.expect(0x04, &matched) || !o.expect(0x04, &text))
    return w.broken();
  const long long rc = integer_of(code);
  l.format("%s result %lld (%s)", response_name(op.tag), rc, ldap_err2string(static_cast<int>(rc)));
  if (matched.length > 0) {
    l.text(" matched=");
    w.show_string(matched);
  }
  if (text.length > 0) {
    l.text(" text=");
    w.show_string(text);
  }
  Tlv item;
  if (o.optional(0xa3, &item)) {
    l.text(" referrals=");
    View r = inside(item);
    bool first = true;
    while (!r.empty()) {
      Tlv url;
      if (!r.next(&url)) return w.broken();
      if (!first) l.text(",");
      w.show_string(url, 256);
      first = false;
    }
  }
  // Only a bind response has server SASL credentials (0x87), and they are always hidden.
  if (op.tag == 0x61 && o.optional(0x87, &item)) {
    l.text(" server credentials ");
    w.hide(item);
  }
  if (op.tag == 0x78) {
    if (o.optional(0x8a, &item)) {
      l.text(" name=");
      w.show_name(item);
    }
    if (o.optional(0x8b, &item)) {
      l.text(" value ");
      if (mark != nullptr && mark->hide_reply_value != 0) {
        w.hide(item);
      } else {
        l.format("(%zu bytes)", item.length);
      }
    }
  }
  // The counts come from describe_response, which adds one on the mark for each entry and
  // reference; the traced request resets them to 0.
  if (mark != nullptr && op.tag == 0x65) {
    l.format(" entries=%d references=%d", mark->entries, mark->references);
  }
  // sent_ns is set when the request is traced; 0 means no time was recorded.
  if (mark != nullptr && mark->sent_ns != 0) {
    l.text(" after ");
    l.elapsed_since(mark->sent_ns);
  }
  return true;
}

bool describe_response(Walk& w, View* v, TraceMark* mark) noexcept {
  Line& l = *w.line;
  Tlv op;
  if (!v->next(&op)) return w.broken();
  if (response_name(op.tag) != nullptr) {
    if (!describe_result(w, op, mark)) return false;
    return show_controls(w, v);
  }
  View o = inside(op);
  switch (op.tag) {
    case 0x64: {  // entry
      Tlv dn, attributes;
      if (!o.expect(0x04, &dn) || !o.expect(0x30, &attributes)) return w.broken();
      if (mark != nullptr) ++mark->entries;
      l.text("entry dn=");
      w.show_string(dn);
      if (!show_attributes(w, attributes)) return false;
      break;
    }
    case 0x73: {  // reference
      if (mark != nullptr) ++mark->references;
      l.text("reference");
      bool first = true;
      while (!o.empty()) {
        Tlv url;
        if (!o.next(&url)) return w.broken();
        l.text(first ? " " : ",");
        w.show_string(url, 256);
        first = false;
      }
      break;
    }
    case 0x79: {  // intermediate
      Tlv item;
      l.text("intermediate");
      if (o.optional(0x80, &item)) {
        l.text(" name=");
        w.show_name(item);
      }
      if (o.optional(0x81, &item)) l.format(" value (%zu bytes)", item.length);
      break;
    }
    default:
      l.format("response of unknown type 0x%x", static_cast<unsigned>(op.tag));
      w.secrets->add(op.content, op.length);
      break;
  }
  return show_controls(w, v);
}

// The hex dump: 16 bytes a line, offsets from the start of what was
// described; each hidden range is one line saying how long it is.
void dump(LDAP* ld, long long msgid, const unsigned char* bytes, size_t length,
          const Secrets& secrets) noexcept {
  // Example: 40 bytes with one hidden range at offset 20 of length 8 give 16 bytes (0–15), then 4
  // bytes (16–19, stopped by next_hidden), then one line for the 8 hidden bytes, then 12 bytes
  // (28–39).
  static const char kHex[] = "0123456789abcdef";
  size_t offset = 0;
  while (offset < length) {
    Line line(ld);
    line.format("#%lld   %04zx  ", msgid, offset);
    const size_t hidden = secrets.hidden_at(offset, length);
    if (hidden > 0) {
      line.hidden(hidden);
      line.deliver(ld);
      offset += hidden;
      continue;
    }
    size_t stop = secrets.next_hidden(offset, length);
    size_t n = stop - offset < 16 ? stop - offset : 16;
    // Holds three characters per byte, one extra space after the eighth byte, and the terminator:
    // 50 in all.
    char hex[16 * 3 + 2];
    char ascii[17];
    size_t h = 0;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) hex[h++] = ' ';
      if (i < n) {
        hex[h++] = kHex[bytes[offset + i] >> 4];
        hex[h++] = kHex[bytes[offset + i] & 0xf];
        const unsigned char c = bytes[offset + i];
        ascii[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        hex[h++] = ' ';
        hex[h++] = ' ';
      }
      hex[h++] = ' ';
    }
    hex[h] = '\0';
    // The text column ends after n characters, so a short line has no padding on its right.
    ascii[n] = '\0';
    line.format("%s %s", hex, ascii);
    line.deliver(ld);
    offset += n;
  }
}

void describe(LDAP* ld, bool outgoing, const char* host, int port, const unsigned char* bytes,
              size_t length, TraceMark* mark) noexcept {
  const int level = trace_level(ld);
  if (level == LDAP_TRACE_OFF) return;
  // A request is the whole message; its contents are what is described
  // and dumped, as for a response.
  View message{bytes, bytes + length};
  // An outgoing message is unwrapped from its outer SEQUENCE, so offsets count from its contents,
  // as for a response. If it does not start with a SEQUENCE, the view is empty: the message is
  // reported as not understood, its size as 0, and nothing is dumped.
  if (outgoing) {
    Tlv outer;
    if (message.expect(0x30, &outer)) {
      message = inside(outer);
    } else {
      message = View{bytes, bytes};
    }
  }
  const unsigned char* start = message.p;
  const size_t size = static_cast<size_t>(message.end - message.p);
  // Held through the summary line and the dump, so any other trace that takes trace_lock waits
  // until this message is fully written.
  std::lock_guard<std::recursive_mutex> guard(trace_lock());
  Line line(ld);
  Secrets secrets(start);
  Walk w{ld, &line, &secrets, start};
  line.text(outgoing ? "-> " : "<- ");
  if (host == nullptr) {
    line.text("localhost");
  } else {
    line.text(host);
  }
  // A host that starts with "/" is written without a port.
  if (host == nullptr || host[0] != '/') line.format(":%d", port);
  Tlv id;
  long long msgid = -1;
  // Stays 0 when there is no message ID, so hide_from then hides the whole message.
  size_t op_offset = 0;
  if (message.expect(0x02, &id)) {
    // The offset right after the message ID, so when the walk stops early the ID stays visible and
    // everything after it is hidden.
    op_offset = static_cast<size_t>(message.p - start);
    msgid = integer_of(id);
    line.format(" #%lld ", msgid);
    if (outgoing) {
      (void)describe_request(w, &message, mark);
    } else {
      (void)describe_response(w, &message, mark);
    }
  } else {
    w.understood = false;
    line.text(" message not understood");
  }
  if (!w.understood) {
    // Hide what was not understood: it may hold a value the walk would
    // have hidden.
    secrets.hide_from(op_offset);
    line.text(" (not understood past this point)");
  }
  // Each traced request resets the counts and sets the clock that its result is timed against.
  if (outgoing && mark != nullptr) {
    mark->sent_ns = trace_clock_ns();
    mark->entries = 0;
    mark->references = 0;
  }
  line.format(" [%zu bytes]", size);
  line.deliver(ld);
  // The hex dump is written only at LDAP_TRACE_MESSAGES or a higher level; lower levels get the
  // summary line alone.
  if (level >= LDAP_TRACE_MESSAGES) dump(ld, msgid, start, size, secrets);
}

}  // namespace

void trace_request(LDAP* ld, const char* host, int port, const unsigned char* bytes, size_t length,
                   TraceMark* mark) noexcept {
  describe(ld, true, host, port, bytes, length, mark);
}

void trace_response(LDAP* ld, const char* host, int port, const unsigned char* bytes, size_t length,
                    TraceMark* mark) noexcept {
  describe(ld, false, host, port, bytes, length, mark);
}

}  // namespace almanac
