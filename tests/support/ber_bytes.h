// A tiny BER encoder and reader for the test harness, independent of the
// library's own codec: the fake server and the slapd fixture build and
// inspect protocol messages with it, so a fault in the library's encoder or
// decoder cannot hide itself by agreeing with the test.
//
// Only definite lengths and one-octet tags are supported, which is all that
// LDAP messages use. Everything is plain byte vectors; building a message is
// a matter of nesting calls:
//   Bytes m = ldap::message(7, ldap::result(ldap::kBindResponse, 49, "",
//                                            "invalid credentials"));
#ifndef ALMANAC_TESTS_SUPPORT_BER_BYTES_H
#define ALMANAC_TESTS_SUPPORT_BER_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace almanac_test {

using Bytes = std::vector<std::uint8_t>;

namespace ber {

// Encodes a length in the shortest definite form.
Bytes length(std::size_t n);
// Tag, length and the given contents.
Bytes tlv(std::uint8_t tag, const Bytes& content);
Bytes tlv(std::uint8_t tag, std::string_view content);
// Concatenation of several encodings.
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(const std::vector<Bytes>& parts);
// A constructed element (SEQUENCE by default) around the concatenated parts.
Bytes seq(std::initializer_list<Bytes> parts, std::uint8_t tag = 0x30);
Bytes seq(const std::vector<Bytes>& parts, std::uint8_t tag = 0x30);
// Universal types, optionally under another (implicit) tag.
Bytes integer(std::int64_t v, std::uint8_t tag = 0x02);
Bytes enumerated(std::int64_t v);
Bytes boolean(bool v, std::uint8_t tag = 0x01);
Bytes octets(std::string_view s, std::uint8_t tag = 0x04);
Bytes null(std::uint8_t tag = 0x05);

// Bytes of a string, and back, for convenient comparisons.
Bytes bytes(std::string_view s);
std::string str(const Bytes& b);
// Lower-case hex with a space between octets, for failure messages.
std::string hex(const Bytes& b);

// One element found by the reader.
struct Element {
  std::uint8_t tag = 0;
  std::size_t header = 0;   // tag and length octets
  std::size_t length = 0;   // contents octets
  const std::uint8_t* contents = nullptr;
  bool constructed() const { return (tag & 0x20) != 0; }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(contents), length);
  }
  Bytes raw_contents() const { return Bytes(contents, contents + length); }
};

// Walks the elements of one level of an encoding. Strict: a length that runs
// past the data, a long tag, an indefinite length or more than four length
// octets make next() fail.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  explicit Reader(const Element& e) : Reader(e.contents, e.length) {}
  bool next(Element* e);
  bool at_end() const { return p_ == end_; }
  std::uint8_t peek_tag() const { return p_ < end_ ? *p_ : 0; }
  // Reads an INTEGER/ENUMERATED-style two's-complement value of up to 8 octets.
  static bool to_int(const Element& e, std::int64_t* v);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Examines the start of a byte stream for one whole element. Returns the
// total size of the first element when it is complete, 0 when more bytes
// are needed, and -1 when the header can never be valid (long tag,
// indefinite length, more than four length octets).
long frame_size(const std::uint8_t* data, std::size_t size);

}  // namespace ber

namespace ldap {

// Protocol operation tags.
enum : std::uint8_t {
  kBindRequest = 0x60,
  kBindResponse = 0x61,
  kUnbindRequest = 0x42,
  kSearchRequest = 0x63,
  kSearchResultEntry = 0x64,
  kSearchResultDone = 0x65,
  kModifyRequest = 0x66,
  kModifyResponse = 0x67,
  kAddRequest = 0x68,
  kAddResponse = 0x69,
  kDelRequest = 0x4A,
  kDelResponse = 0x6B,
  kModDnRequest = 0x6C,
  kModDnResponse = 0x6D,
  kCompareRequest = 0x6E,
  kCompareResponse = 0x6F,
  kAbandonRequest = 0x50,
  kSearchResultReference = 0x73,
  kExtendedRequest = 0x77,
  kExtendedResponse = 0x78,
  kIntermediateResponse = 0x79,
};

inline constexpr const char* kNoticeOfDisconnectionOid = "1.3.6.1.4.1.1466.20036";

// One attribute of an entry: a type and its values (bytes, binary allowed).
struct Attr {
  std::string type;
  std::vector<std::string> values;
};

// One control: OID, criticality (left out of the encoding when false) and
// an optional value.
struct Control {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;
};
Control control(std::string oid, bool critical = false);
Control control(std::string oid, bool critical, std::string value);

// LDAPMessage: SEQUENCE { messageID, protocolOp, [0] controls OPTIONAL }.
Bytes message(std::int64_t msgid, const Bytes& op, const std::vector<Control>& controls = {});
// The [0] Controls element alone.
Bytes controls(const std::vector<Control>& controls);

// An LDAPResult-shaped operation (BindResponse, SearchResultDone, ...),
// with referral URLs ([3]) when given and any extra trailing fields.
Bytes result(std::uint8_t op_tag, int code, std::string_view matched = "",
             std::string_view text = "", const std::vector<std::string>& referrals = {},
             const Bytes& extra = {});

// Whole messages for the common responses.
Bytes bind_response(std::int64_t msgid, int code, std::string_view matched = "",
                    std::string_view text = "");
Bytes bind_response_sasl(std::int64_t msgid, int code, std::string_view server_creds);
Bytes search_entry(std::int64_t msgid, std::string_view dn, const std::vector<Attr>& attrs,
                   const std::vector<Control>& ctrls = {});
Bytes search_reference(std::int64_t msgid, const std::vector<std::string>& urls);
Bytes search_done(std::int64_t msgid, int code, std::string_view matched = "",
                  std::string_view text = "", const std::vector<std::string>& referrals = {},
                  const std::vector<Control>& ctrls = {});
// Any other LDAPResult response (modify, add, delete, moddn, compare).
Bytes response(std::uint8_t op_tag, std::int64_t msgid, int code, std::string_view matched = "",
               std::string_view text = "", const std::vector<std::string>& referrals = {});
// ExtendedResponse with an optional responseName [10] and responseValue [11].
Bytes extended_response(std::int64_t msgid, int code, std::string_view oid = "",
                        const std::string* value = nullptr, std::string_view text = "");
// The unsolicited notice of disconnection (message ID 0).
Bytes notice_of_disconnection(int code = 52, std::string_view text = "server going away");

// Requests, for probing a server without the library.
Bytes anonymous_bind_request(std::int64_t msgid, int version = 3);
Bytes simple_bind_request(std::int64_t msgid, std::string_view dn, std::string_view password,
                          int version = 3);
// Base-object search for (objectClass=*) requesting no attributes but "1.1".
Bytes base_search_request(std::int64_t msgid, std::string_view base);
Bytes unbind_request(std::int64_t msgid);

// What a received message says about itself. Parsing is strict; ok is
// false for anything that is not a well-formed LDAPMessage envelope.
struct MessageView {
  bool ok = false;
  std::int64_t msgid = -1;
  std::uint8_t op_tag = 0;
  Bytes op;              // contents of the protocol operation
  bool has_controls = false;
  std::vector<Control> controls;
};
MessageView parse_message(const Bytes& whole);

// Fields of a BindRequest and a SearchRequest, for scripts that answer by
// content. Return false when the operation is not of that kind or malformed.
struct BindView {
  std::int64_t version = 0;
  std::string name;
  bool simple = false;
  std::string password;   // simple credentials
  std::string mechanism;  // SASL
};
bool parse_bind(const MessageView& m, BindView* out);
struct SearchView {
  std::string base;
  std::int64_t scope = -1;
  std::int64_t deref = -1;
  std::int64_t size_limit = -1;
  std::int64_t time_limit = -1;
  bool types_only = false;
  Bytes filter;                     // the whole encoded filter element
  std::vector<std::string> attrs;
};
bool parse_search(const MessageView& m, SearchView* out);
// The message ID an AbandonRequest names.
bool parse_abandon(const MessageView& m, std::int64_t* abandoned);

}  // namespace ldap
}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_BER_BYTES_H
