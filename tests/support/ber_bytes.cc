// The harness's own BER encoder and reader. Written from X.690 directly and
// deliberately sharing nothing with the library's codec.

#include "support/ber_bytes.h"

#include <cstdio>

namespace almanac_test {
namespace ber {

// Lengths below 0x80 use one byte. Larger lengths start with a byte holding 0x80 plus the digit
// count, followed by big-endian digits. For example, 300 = 0x012C encodes as 82 01 2C, and 0x80
// encodes as 81 80.
Bytes length(std::size_t n) {
  if (n < 0x80) return Bytes{static_cast<std::uint8_t>(n)};
  Bytes digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    n >>= 8;
  }
  Bytes out{static_cast<std::uint8_t>(0x80 | digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

// Writes one identifier byte, then the length, then the content, so only tags that fit in a single
// byte can be produced.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes len = length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes tlv(std::uint8_t tag, std::string_view content) { return tlv(tag, bytes(content)); }

// Joins the parts in order without adding any header.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wraps the concatenated parts in a single TLV carrying the given tag.
Bytes seq(std::initializer_list<Bytes> parts, std::uint8_t tag) { return tlv(tag, cat(parts)); }
Bytes seq(const std::vector<Bytes>& parts, std::uint8_t tag) { return tlv(tag, cat(parts)); }

// For example, 128 expands to 00 00 00 00 00 00 00 80. Leading 00 bytes are dropped while the next
// byte's high bit is clear, which leaves 00 80. -1 shrinks to FF and 0 shrinks to 00, because one
// byte always remains.
Bytes integer(std::int64_t v, std::uint8_t tag) {
  // Minimal two's complement: drop leading octets that only repeat the sign.
  Bytes content;
  // The cast to unsigned makes the right shift of a negative value well defined and yields eight
  // big-endian bytes.
  for (int i = 7; i >= 0; --i) content.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
  std::size_t start = 0;
  while (start + 1 < content.size() &&
         ((content[start] == 0x00 && (content[start + 1] & 0x80) == 0) ||
          (content[start] == 0xFF && (content[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return tlv(tag, Bytes(content.begin() + static_cast<long>(start), content.end()));
}

// ENUMERATED uses tag 0x0A with the same content encoding as INTEGER.
Bytes enumerated(std::int64_t v) { return integer(v, 0x0A); }
// True is written as 0xFF, the only value DER allows for TRUE.
Bytes boolean(bool v, std::uint8_t tag) { return tlv(tag, Bytes{static_cast<std::uint8_t>(v ? 0xFF : 0x00)}); }
Bytes octets(std::string_view s, std::uint8_t tag) { return tlv(tag, s); }
Bytes null(std::uint8_t tag) { return tlv(tag, Bytes{}); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes two lowercase hex digits per byte, separated by spaces; buf holds the two digits and the
// NUL. Empty input gives "".
std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

namespace {

// Parses a header at p; returns false when it is malformed or truncated.
bool parse_header(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* tag,
                  std::size_t* header, std::size_t* len, bool* need_more) {
  *need_more = false;
  // need_more tells a truncated header apart from a malformed one, and frame_size relies on that
  // distinction.
  if (p >= end) { *need_more = true; return false; }
  *tag = p[0];
  if ((p[0] & 0x1F) == 0x1F) return false;  // long tags are never used by LDAP
  if (end - p < 2) { *need_more = true; return false; }
  std::uint8_t first = p[1];
  if (first < 0x80) {
    *header = 2;
    *len = first;
    return true;
  }
  std::size_t count = first & 0x7F;
  // A count of 0 would mean an indefinite length. More than 4 digits would exceed 32-bit lengths.
  if (count == 0 || count > 4) return false;  // indefinite, or absurdly long
  if (static_cast<std::size_t>(end - p) < 2 + count) { *need_more = true; return false; }
  std::size_t n = 0;
  // Accumulates the length digits big-endian.
  for (std::size_t i = 0; i < count; ++i) n = (n << 8) | p[2 + i];
  *header = 2 + count;
  *len = n;
  return true;
}

}  // namespace

// On failure the cursor stays where it was and *e is left untouched.
bool Reader::next(Element* e) {
  std::uint8_t tag;
  std::size_t header, len;
  bool need_more;
  if (!parse_header(p_, end_, &tag, &header, &len, &need_more)) return false;
  // parse_header guarantees header <= end_ - p_, so the subtraction cannot wrap. This rejects
  // content that runs past the buffer.
  if (len > static_cast<std::size_t>(end_ - p_) - header) return false;
  e->tag = tag;
  e->header = header;
  e->length = len;
  e->contents = p_ + header;
  p_ += header + len;
  return true;
}

bool Reader::to_int(const Element& e, std::int64_t* v) {
  if (e.length == 0 || e.length > 8) return false;
  // The first byte's high bit seeds all ones for sign extension. For example, FF 7F gives ...FF7F,
  // which is -129.
  std::uint64_t u = (e.contents[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < e.length; ++i) u = (u << 8) | e.contents[i];
  *v = static_cast<std::int64_t>(u);
  return true;
}

// Returns 0 when more bytes are needed, -1 for a malformed header, and otherwise the size of the
// whole element. For example, 30 05 with only three bytes present returns 0.
long frame_size(const std::uint8_t* data, std::size_t size) {
  std::uint8_t tag;
  std::size_t header, len;
  bool need_more;
  if (!parse_header(data, data + size, &tag, &header, &len, &need_more)) return need_more ? 0 : -1;
  if (size < header + len) return 0;
  return static_cast<long>(header + len);
}

}  // namespace ber

namespace ldap {

Control control(std::string oid, bool critical) {
  Control c;
  c.oid = std::move(oid);
  c.critical = critical;
  return c;
}

Control control(std::string oid, bool critical, std::string value) {
  Control c = control(std::move(oid), critical);
  c.has_value = true;
  c.value = std::move(value);
  return c;
}

// Criticality is written only when true, because its default is FALSE. The list goes in [0]
// (0xA0), and an empty vector still yields A0 00, so message() does not call this with no
// controls.
Bytes controls(const std::vector<Control>& ctrls) {
  std::vector<Bytes> items;
  for (const Control& c : ctrls) {
    std::vector<Bytes> fields{ber::octets(c.oid)};
    if (c.critical) fields.push_back(ber::boolean(true));
    if (c.has_value) fields.push_back(ber::octets(c.value));
    items.push_back(ber::seq(fields));
  }
  return ber::seq(items, 0xA0);
}

// The controls element is omitted entirely when there are none.
Bytes message(std::int64_t msgid, const Bytes& op, const std::vector<Control>& ctrls) {
  if (ctrls.empty()) return ber::seq({ber::integer(msgid), op});
  return ber::seq({ber::integer(msgid), op, controls(ctrls)});
}

// Writes resultCode, matchedDN and diagnostic text. Referrals go in [3] (0xA3) only when present,
// and extra is appended raw after them.
Bytes result(std::uint8_t op_tag, int code, std::string_view matched, std::string_view text,
             const std::vector<std::string>& referrals, const Bytes& extra) {
  std::vector<Bytes> fields{ber::enumerated(code), ber::octets(matched), ber::octets(text)};
  if (!referrals.empty()) {
    std::vector<Bytes> urls;
    for (const std::string& u : referrals) urls.push_back(ber::octets(u));
    fields.push_back(ber::seq(urls, 0xA3));
  }
  if (!extra.empty()) fields.push_back(extra);
  return ber::seq(fields, op_tag);
}

Bytes bind_response(std::int64_t msgid, int code, std::string_view matched, std::string_view text) {
  return message(msgid, result(kBindResponse, code, matched, text));
}

// The server SASL credentials go in context tag [7], 0x87.
Bytes bind_response_sasl(std::int64_t msgid, int code, std::string_view server_creds) {
  return message(msgid, result(kBindResponse, code, "", "", {}, ber::octets(server_creds, 0x87)));
}

Bytes search_entry(std::int64_t msgid, std::string_view dn, const std::vector<Attr>& attrs,
                   const std::vector<Control>& ctrls) {
  std::vector<Bytes> list;
  for (const Attr& a : attrs) {
    std::vector<Bytes> vals;
    for (const std::string& v : a.values) vals.push_back(ber::octets(v));
    // Each attribute becomes a SEQUENCE of its type and a SET (0x31) of its values.
    list.push_back(ber::seq({ber::octets(a.type), ber::seq(vals, 0x31)}));
  }
  return message(msgid, ber::seq({ber::octets(dn), ber::seq(list)}, kSearchResultEntry), ctrls);
}

Bytes search_reference(std::int64_t msgid, const std::vector<std::string>& urls) {
  std::vector<Bytes> items;
  for (const std::string& u : urls) items.push_back(ber::octets(u));
  return message(msgid, ber::seq(items, kSearchResultReference));
}

Bytes search_done(std::int64_t msgid, int code, std::string_view matched, std::string_view text,
                  const std::vector<std::string>& referrals, const std::vector<Control>& ctrls) {
  return message(msgid, result(kSearchResultDone, code, matched, text, referrals), ctrls);
}

Bytes response(std::uint8_t op_tag, std::int64_t msgid, int code, std::string_view matched,
               std::string_view text, const std::vector<std::string>& referrals) {
  return message(msgid, result(op_tag, code, matched, text, referrals));
}

// responseName uses [10] (0x8A) and responseValue uses [11] (0x8B). A null value or an empty oid
// leaves that field out.
Bytes extended_response(std::int64_t msgid, int code, std::string_view oid,
                        const std::string* value, std::string_view text) {
  Bytes extra;
  if (!oid.empty()) extra = ber::octets(oid, 0x8A);
  if (value) extra = ber::cat({extra, ber::octets(*value, 0x8B)});
  return message(msgid, result(kExtendedResponse, code, "", text, {}, extra));
}

// Message id 0 marks the notice as unsolicited.
Bytes notice_of_disconnection(int code, std::string_view text) {
  return extended_response(0, code, kNoticeOfDisconnectionOid, nullptr, text);
}

Bytes anonymous_bind_request(std::int64_t msgid, int version) {
  return simple_bind_request(msgid, "", "", version);
}

Bytes simple_bind_request(std::int64_t msgid, std::string_view dn, std::string_view password,
                          int version) {
  // Simple credentials go in context tag [0], 0x80.
  return message(msgid, ber::seq({ber::integer(version), ber::octets(dn), ber::octets(password, 0x80)},
                                 kBindRequest));
}

Bytes base_search_request(std::int64_t msgid, std::string_view base) {
  // Builds a base scope search that never dereferences aliases, has no limits, and sends the
  // filter (objectClass=*) as [7] 0x87. The single attribute "1.1" asks for no attributes.
  return message(msgid, ber::seq({ber::octets(base), ber::enumerated(0), ber::enumerated(0),
                                  ber::integer(0), ber::integer(0), ber::boolean(false),
                                  ber::octets("objectClass", 0x87), ber::seq({ber::octets("1.1")})},
                                 kSearchRequest));
}

// The unbind operation is a NULL carrying the application tag.
Bytes unbind_request(std::int64_t msgid) { return message(msgid, ber::null(kUnbindRequest)); }

MessageView parse_message(const Bytes& whole) {
  MessageView m;
  ber::Reader top(whole);
  ber::Element env;
  // The envelope must be exactly one SEQUENCE covering all the bytes. On any mismatch the function
  // returns with ok false, and fields already filled stay set.
  if (!top.next(&env) || env.tag != 0x30 || !top.at_end()) return m;
  ber::Reader r(env);
  ber::Element id, op;
  if (!r.next(&id) || id.tag != 0x02 || !ber::Reader::to_int(id, &m.msgid)) return m;
  if (!r.next(&op)) return m;
  m.op_tag = op.tag;
  // op keeps only the operation's contents, without its own header.
  m.op = op.raw_contents();
  if (!r.at_end()) {
    ber::Element ctl;
    // Controls, when present, must be the last element and use tag 0xA0.
    if (!r.next(&ctl) || ctl.tag != 0xA0 || !r.at_end()) return m;
    m.has_controls = true;
    ber::Reader cr(ctl);
    while (!cr.at_end()) {
      ber::Element c, f;
      if (!cr.next(&c) || c.tag != 0x30) return m;
      ber::Reader fr(c);
      Control out;
      if (!fr.next(&f) || f.tag != 0x04) return m;
      out.oid = f.text();
      while (!fr.at_end()) {
        if (!fr.next(&f)) return m;
        // Inside a control, only a one-byte BOOLEAN or an OCTET STRING may follow the OID, and
        // anything else rejects the message.
        if (f.tag == 0x01 && f.length == 1) {
          out.critical = f.contents[0] != 0;
        } else if (f.tag == 0x04) {
          out.has_value = true;
          out.value = f.text();
        } else {
          return m;
        }
      }
      m.controls.push_back(out);
    }
  }
  m.ok = true;
  return m;
}

bool parse_bind(const MessageView& m, BindView* out) {
  if (!m.ok || m.op_tag != kBindRequest) return false;
  ber::Reader r(m.op);
  ber::Element e;
  if (!r.next(&e) || e.tag != 0x02 || !ber::Reader::to_int(e, &out->version)) return false;
  if (!r.next(&e) || e.tag != 0x04) return false;
  out->name = e.text();
  if (!r.next(&e)) return false;
  // The next element is either simple credentials [0] or SASL [3]. For SASL only the mechanism is
  // read, not the credentials.
  if (e.tag == 0x80) {
    out->simple = true;
    out->password = e.text();
  } else if (e.tag == 0xA3) {
    ber::Reader s(e);
    ber::Element mech;
    if (!s.next(&mech) || mech.tag != 0x04) return false;
    out->mechanism = mech.text();
  } else {
    return false;
  }
  return r.at_end();
}

bool parse_search(const MessageView& m, SearchView* out) {
  if (!m.ok || m.op_tag != kSearchRequest) return false;
  ber::Reader r(m.op);
  ber::Element e;
  if (!r.next(&e) || e.tag != 0x04) return false;
  out->base = e.text();
  if (!r.next(&e) || e.tag != 0x0A || !ber::Reader::to_int(e, &out->scope)) return false;
  if (!r.next(&e) || e.tag != 0x0A || !ber::Reader::to_int(e, &out->deref)) return false;
  if (!r.next(&e) || e.tag != 0x02 || !ber::Reader::to_int(e, &out->size_limit)) return false;
  if (!r.next(&e) || e.tag != 0x02 || !ber::Reader::to_int(e, &out->time_limit)) return false;
  if (!r.next(&e) || e.tag != 0x01 || e.length != 1) return false;
  out->types_only = e.contents[0] != 0;
  if (!r.next(&e)) return false;
  // The filter is kept raw with its own header, starting at e.contents - e.header, and is not
  // decoded.
  out->filter.assign(e.contents - e.header, e.contents + e.length);
  if (!r.next(&e) || e.tag != 0x30) return false;
  ber::Reader a(e);
  while (!a.at_end()) {
    ber::Element s;
    if (!a.next(&s) || s.tag != 0x04) return false;
    out->attrs.push_back(s.text());
  }
  return r.at_end();
}

bool parse_abandon(const MessageView& m, std::int64_t* abandoned) {
  if (!m.ok || m.op_tag != kAbandonRequest) return false;
  ber::Element e;
  e.tag = kAbandonRequest;
  e.length = m.op.size();
  e.contents = m.op.data();
  return ber::Reader::to_int(e, abandoned);
}

}  // namespace ldap
}  // namespace almanac_test
