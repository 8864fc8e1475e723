// Encoder round trip: the input is read as a program of values and
// constructions, encoded with ber_printf (DER or five-octet lengths), then
// decoded with ber_scanf and compared value by value, construction ends
// included. Aborts on any difference.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ber/element.h"
#include "ber/memory.h"
#include "lber.h"

namespace {

// Closes carry no value; each kOpen is later matched by exactly one kClose, so encode and decode
// see balanced constructions.
enum Kind { kInt, kEnum, kBool, kNull, kString, kBits, kOpen, kClose };

// One step of the program. value serves kInt, kEnum and kBool; bytes holds a string's octets or a
// bit string's packed octets; bits is the bit string's length in bits.
struct Op {
  Kind kind;
  ber_tag_t tag;  // LBER_DEFAULT for the letter's own
  ber_int_t value;
  std::vector<char> bytes;
  ber_len_t bits;
};

// Returns 0 for every byte past the end, so a truncated input still yields whole ops and parse
// needs no failure path.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  // Big-endian: bytes 01 02 03 04 give 0x01020304.
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
};

// Tags the encoder and decoder agree on: at most four significant octets
// of which the first marks a multi-octet tag only when more follow
// properly, so pick from a fixed set.
const ber_tag_t kTags[] = {LBER_DEFAULT, 0x80, 0x81, 0xA0, 0xA3, 0x63, 0x30, 0x31, 0x04, 0x1F8102, 0xBF21, 0x7F818203};

// In each code byte, the low three bits choose the kind, bit 3 a variant, and the high four bits a
// tag. Sixteen nibble values taken mod 12 make indexes 0 to 3 twice as likely. At most 400 ops are
// read.
std::vector<Op> parse(Reader* in) {
  std::vector<Op> ops;
  int depth = 0;
  while (in->left > 0 && ops.size() < 400) {
    uint8_t code = in->byte();
    Op op{};
    op.tag = kTags[(code >> 4) % (sizeof(kTags) / sizeof(kTags[0]))];
    switch (code & 0x07) {
      case 0:
        op.kind = kInt;
        op.value = static_cast<ber_int_t>(in->word());
        break;
      case 1:
        op.kind = (code & 0x08) != 0 ? kEnum : kBool;
        // Spreads one byte over -128..127, so negative integers and zero booleans both occur.
        op.value = static_cast<ber_int_t>(in->byte()) - 128;
        break;
      case 2:
        op.kind = kNull;
        break;
      case 3: {
        op.kind = kString;
        size_t n = in->byte();
        // Up to 255*37 = 9435 octets.
        if ((code & 0x08) != 0) n *= 37;  // longer strings cross the 127/255 length forms
        for (size_t i = 0; i < n; ++i) op.bytes.push_back(static_cast<char>(in->byte()));
        break;
      }
      case 4: {
        op.kind = kBits;
        // Bit counts 0..64, stored in (bits+7)/8 octets; 9 bits take 2.
        op.bits = in->byte() % 65;
        size_t n = (op.bits + 7) / 8;
        for (size_t i = 0; i < n; ++i) op.bytes.push_back(static_cast<char>(in->byte()));
        break;
      }
      case 5:
      case 6:
        op.kind = kOpen;
        ++depth;
        break;
      default:
        // A close with nothing open is dropped without being pushed, so depth never goes negative.
        if (depth == 0) continue;
        op.kind = kClose;
        --depth;
        break;
    }
    ops.push_back(op);
  }
  while (depth-- > 0) ops.push_back(Op{kClose, LBER_DEFAULT, 0, {}, 0});
  return ops;
}

void encode(BerElement* ber, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    // A tag applies to the next letter only; closes take none.
    if (op.tag != LBER_DEFAULT && op.kind != kClose && ber_printf(ber, "t", op.tag) != 0) abort();
    int r = 0;
    switch (op.kind) {
      case kInt:
        r = ber_printf(ber, "i", op.value);
        break;
      case kEnum:
        r = ber_printf(ber, "e", op.value);
        break;
      case kBool:
        r = ber_printf(ber, "b", op.value);
        break;
      case kNull:
        r = ber_printf(ber, "n");
        break;
      case kString: {
        struct berval bv = {static_cast<ber_len_t>(op.bytes.size()), const_cast<char*>(op.bytes.data())};
        r = ber_printf(ber, "O", &bv);
        break;
      }
      case kBits:
        r = ber_printf(ber, "B", op.bytes.data(), op.bits);
        break;
      case kOpen:
        r = ber_printf(ber, "{");
        break;
      case kClose:
        r = ber_printf(ber, "}");
        break;
    }
    if (r == -1) abort();
  }
  // Every '{' must have been ended by a '}'.
  if (ber->depth != 0) abort();
}

// Tag that ber_scanf "t" should report: the chosen override, or the letter's universal tag.
// Constructions default to a sequence.
ber_tag_t expected_tag(const Op& op) {
  if (op.tag != LBER_DEFAULT) return op.tag;
  switch (op.kind) {
    case kInt:
      return LBER_INTEGER;
    case kEnum:
      return LBER_ENUMERATED;
    case kBool:
      return LBER_BOOLEAN;
    case kNull:
      return LBER_NULL;
    case kString:
      return LBER_OCTETSTRING;
    case kBits:
      return LBER_BITSTRING;
    default:
      return LBER_SEQUENCE;
  }
}

// ends is a stack of positions where each open construction's contents stop; a close must find the
// cursor exactly there, which checks the encoded lengths.
void decode(BerElement* ber, const std::vector<Op>& ops) {
  std::vector<unsigned char*> ends;
  for (const Op& op : ops) {
    if (op.kind == kClose) {
      if (ends.empty() || ber->position != ends.back()) abort();
      ends.pop_back();
      continue;
    }
    ber_tag_t tag = 0;
    if (ber_scanf(ber, "t", &tag) != expected_tag(op)) abort();
    ber_int_t value = 0;
    switch (op.kind) {
      case kInt:
      case kEnum:
        // Enumerated values are read with 'i' as well; only the tag tells them apart.
        if (ber_scanf(ber, "i", &value) == LBER_ERROR || value != op.value) abort();
        break;
      case kBool:
        // Any nonzero value encoded as a boolean must decode as -1, and zero as 0.
        if (ber_scanf(ber, "b", &value) == LBER_ERROR || value != (op.value != 0 ? -1 : 0)) abort();
        break;
      case kNull:
        if (ber_scanf(ber, "n") == LBER_ERROR) abort();
        break;
      case kString: {
        struct berval* bv = nullptr;
        if (ber_scanf(ber, "O", &bv) == LBER_ERROR) abort();
        if (bv->bv_len != op.bytes.size() || (bv->bv_len > 0 && std::memcmp(bv->bv_val, op.bytes.data(), bv->bv_len) != 0))
          abort();
        ber_bvfree(bv);
        break;
      }
      case kBits: {
        char* data = nullptr;
        ber_len_t bits = 0;
        if (ber_scanf(ber, "B", &data, &bits) == LBER_ERROR || bits != op.bits) abort();
        if (!op.bytes.empty() && std::memcmp(data, op.bytes.data(), op.bytes.size()) != 0) abort();
        almanac::ber::mem_free(data);
        break;
      }
      case kOpen: {
        ber_len_t len = 0;
        // Steps over tag and length into the contents. The length is checked against the remaining
        // bytes before an end pointer is formed from it.
        if (ber_skip_tag(ber, &len) == LBER_ERROR) abort();
        if (len > static_cast<ber_len_t>(ber->end - ber->position)) abort();
        ends.push_back(ber->position + len);
        break;
      }
      case kClose:
        break;
    }
  }
  // Nothing may remain after the last op.
  if (ber->position != ber->end) abort();
}

}  // namespace

// The first byte's low bit picks DER encoding. The rest is the program. The flattened copy is
// decoded, so the encoder's element can be freed first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader in{data + 1, size - 1};
  std::vector<Op> ops = parse(&in);
  BerElement* enc = ber_alloc_t((data[0] & 1) != 0 ? BER_ALLOC_DER : 0);
  if (enc == nullptr) abort();
  encode(enc, ops);
  struct berval* flat = nullptr;
  if (ber_flatten(enc, &flat) != 0) abort();
  ber_free(enc, 1);
  BerElement* dec = ber_init(flat);
  if (dec == nullptr) abort();
  decode(dec, ops);
  ber_free(dec, 1);
  ber_bvfree(flat);
  return 0;
}
