// The encoder: byte-exact encodings of every ber_printf letter and put
// function, DER and five-octet construction lengths, nesting beyond the
// inline slots, tag overrides and the error paths.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ber/element.h"
#include "support/alloc_fault.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;

namespace {

// One table row: a fresh element is allocated with alloc_options, encode runs on it, and both its
// return value and every octet written are compared with result and bytes. An empty bytes string
// means the call must write nothing.
struct EncodeCase {
  const char* name;
  // Passed to ber_alloc_t. LBER_USE_DER rows expect constructions with the shortest length, e.g.
  // "30 08" for eight content octets. Rows with 0 expect 84 and four length octets, "30 84 00 00
  // 00 08", which is four octets longer for each construction.
  int alloc_options;
  // For rows that make several calls, only the return of the last call is checked.
  std::function<int(BerElement*)> encode;
  int result;
  const char* bytes;
};

TEST(BerEncode, ByteExactEncodings) {
  // Static storage lets the capture-less lambdas in the table name these arrays directly.
  static char abc[] = "abc";
  static char xyz[] = "xyz";
  // Null-terminated: "v" writes one OCTET STRING per entry and stops at the nullptr.
  static char* strings[] = {abc, xyz, nullptr};
  // Holds only the terminator, so "v" writes nothing and returns 0.
  static char* only_null[] = {nullptr};
  static struct berval one = {2, const_cast<char*>("hi")};
  // The length is zero, so the text is never written; in the "V" row this entry comes out as "04
  // 00".
  static struct berval two = {0, const_cast<char*>("ignored")};
  static struct berval* bervals[] = {&one, &two, nullptr};
  // A null pointer with length zero still encodes as an empty OCTET STRING, "04 00", rather than
  // failing.
  static struct berval empty_bv = {0, nullptr};
  // The result column is the octet count of the last item the call wrote, not the total. "t once"
  // writes six octets but returns 3, while "{is}" returns the whole construction. Calls that write
  // nothing, such as "O null", "v null" and the empty format, return 0. Integers use the shortest
  // two's-complement contents, e.g. 128 needs a leading 00 ("02 02 00 80") and -129 needs FF 7F.
  const EncodeCase cases[] = {
      // Integers: shortest two's-complement contents.
      {"int 0", 0, [](BerElement* b) { return ber_printf(b, "i", 0); }, 3, "02 01 00"},
      {"int 127", 0, [](BerElement* b) { return ber_printf(b, "i", 127); }, 3, "02 01 7F"},
      {"int 128", 0, [](BerElement* b) { return ber_printf(b, "i", 128); }, 4, "02 02 00 80"},
      {"int -1", 0, [](BerElement* b) { return ber_printf(b, "i", -1); }, 3, "02 01 FF"},
      {"int -128", 0, [](BerElement* b) { return ber_printf(b, "i", -128); }, 3, "02 01 80"},
      {"int -129", 0, [](BerElement* b) { return ber_printf(b, "i", -129); }, 4, "02 02 FF 7F"},
      {"int 256", 0, [](BerElement* b) { return ber_printf(b, "i", 256); }, 4, "02 02 01 00"},
      {"int max", 0, [](BerElement* b) { return ber_printf(b, "i", 0x7fffffff); }, 6, "02 04 7F FF FF FF"},
      {"int min", 0, [](BerElement* b) { return ber_printf(b, "i", INT32_MIN); }, 6, "02 04 80 00 00 00"},
      {"int 0x800000", 0, [](BerElement* b) { return ber_printf(b, "i", 0x800000); }, 6, "02 04 00 80 00 00"},
      {"enum", 0, [](BerElement* b) { return ber_printf(b, "e", 2); }, 3, "0A 01 02"},
      {"put_enum", 0, [](BerElement* b) { return ber_put_enum(b, -2, LBER_DEFAULT); }, 3, "0A 01 FE"},
      // Booleans, NULL, strings.
      {"bool 7", 0, [](BerElement* b) { return ber_printf(b, "b", 7); }, 3, "01 01 FF"},
      {"bool 0", 0, [](BerElement* b) { return ber_put_boolean(b, 0, LBER_DEFAULT); }, 3, "01 01 00"},
      {"null", 0, [](BerElement* b) { return ber_put_null(b, LBER_DEFAULT); }, 2, "05 00"},
      {"n", 0, [](BerElement* b) { return ber_printf(b, "n"); }, 2, "05 00"},
      {"s", 0, [](BerElement* b) { return ber_printf(b, "s", "abc"); }, 5, "04 03 61 62 63"},
      {"o", 0, [](BerElement* b) { return ber_printf(b, "o", "a\0b", 3); }, 5, "04 03 61 00 62"},
      {"O", 0, [](BerElement* b) { return ber_printf(b, "O", &one); }, 4, "04 02 68 69"},
      {"O empty", 0, [](BerElement* b) { return ber_printf(b, "O", &empty_bv); }, 2, "04 00"},
      {"O null", 0, [](BerElement* b) { return ber_printf(b, "O", static_cast<struct berval*>(nullptr)); }, 0, ""},
      {"empty format", 0, [](BerElement* b) { return ber_printf(b, ""); }, 0, ""},
      // Bit strings: unused-bit count, then the data octets.
      {"B 3 bits", 0, [](BerElement* b) { return ber_printf(b, "B", "\xA0", 3); }, 4, "03 02 05 A0"},
      {"B 16 bits", 0, [](BerElement* b) { return ber_put_bitstring(b, "\x12\x34", 16, LBER_DEFAULT); }, 5, "03 03 00 12 34"},
      {"B 0 bits", 0, [](BerElement* b) { return ber_printf(b, "B", "", 0); }, 3, "03 01 00"},
      // Tags: override, zero, multi-octet.
      {"t s", 0, [](BerElement* b) { return ber_printf(b, "ts", 0x80, "abc"); }, 5, "80 03 61 62 63"},
      {"t once", 0, [](BerElement* b) { return ber_printf(b, "tii", 0x81, 1, 2); }, 3, "81 01 01 02 01 02"},
      {"tag 0", 0, [](BerElement* b) { return ber_put_int(b, 1, 0); }, 3, "00 01 01"},
      {"tag BF21", 0, [](BerElement* b) { return ber_put_null(b, 0xBF21); }, 3, "BF 21 00"},
      {"construction BF21", LBER_USE_DER,
       [](BerElement* b) { return ber_printf(b, "t{i}", 0xBF21, 1); }, 6, "BF 21 03 02 01 01"},
      {"construction BF21 long", 0,
       [](BerElement* b) { return ber_printf(b, "t{i}", 0xBF21, 1); }, 10, "BF 21 84 00 00 00 03 02 01 01"},
      // Constructions: DER shortest lengths, otherwise five octets.
      {"der {is}", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "{is}", 1, "abc"); }, 10,
       "30 08 02 01 01 04 03 61 62 63"},
      {"long {is}", 0, [](BerElement* b) { return ber_printf(b, "{is}", 1, "abc"); }, 14,
       "30 84 00 00 00 08 02 01 01 04 03 61 62 63"},
      {"long {{i}}", 0, [](BerElement* b) { return ber_printf(b, "{{i}}", 5); }, 15,
       "30 84 00 00 00 09 30 84 00 00 00 03 02 01 05"},
      {"der empty seq", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "{}"); }, 2, "30 00"},
      {"long empty seq", 0, [](BerElement* b) { return ber_printf(b, "{}"); }, 6, "30 84 00 00 00 00"},
      {"der set", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "[n]"); }, 4, "31 02 05 00"},
      {"tagged set", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "t[n]", 0xA3); }, 4, "A3 02 05 00"},
      {"start/put", LBER_USE_DER,
       [](BerElement* b) {
         // The explicit tag replaces the default SEQUENCE tag; the set opened next keeps its
         // default and comes out as 31.
         ber_start_seq(b, 0x63);
         ber_start_set(b, LBER_DEFAULT);
         ber_put_string(b, "x", LBER_DEFAULT);
         // Constructions close innermost first. The set closes as "31 03", then the outer one as
         // "63 05", and ber_put_seq returns all 7 octets.
         ber_put_set(b);
         return ber_put_seq(b);
       },
       7, "63 05 31 03 04 01 78"},
      // Arrays.
      {"v", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "{v}", strings); }, 12,
       "30 0A 04 03 61 62 63 04 03 78 79 7A"},
      {"v only null", 0, [](BerElement* b) { return ber_printf(b, "v", only_null); }, 0, ""},
      {"v null", 0, [](BerElement* b) { return ber_printf(b, "v", static_cast<char**>(nullptr)); }, 0, ""},
      {"tv", 0, [](BerElement* b) { return ber_printf(b, "tv", 0x80, strings); }, 5, "80 03 61 62 63 80 03 78 79 7A"},
      {"V", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "[V]", bervals); }, 8, "31 06 04 02 68 69 04 00"},
      // N writes nothing and keeps the result and a pending tag: the RFC
      // 3062 request as ported programs write it, and N between t and s.
      {"{tsN}", LBER_USE_DER, [](BerElement* b) { return ber_printf(b, "{tsN}", 0x81, "pw"); }, 6,
       "30 04 81 02 70 77"},
      {"s N", 0, [](BerElement* b) { return ber_printf(b, "sN", "ab"); }, 4, "04 02 61 62"},
      {"t N s", 0, [](BerElement* b) { return ber_printf(b, "tNs", 0x82, "ab"); }, 4, "82 02 61 62"},
      {"N only", 0, [](BerElement* b) { return ber_printf(b, "N"); }, 0, ""},
  };
  for (const EncodeCase& c : cases) {
    // Each case gets its own element, so a tag override left pending or a failure in one row
    // cannot affect another.
    Element ber(ber_alloc_t(c.alloc_options));
    EXPECT_EQ(c.encode(ber.get()), c.result) << c.name;
    // Compared as hex text, so a mismatch shows both encodings in the same notation as the table.
    EXPECT_EQ(to_hex(written(ber.get())), to_hex(hex(c.bytes))) << c.name;
  }
}

// Each size sits at a DER length boundary. Up to 127 uses the short form; 128 to 255 use 81 plus
// one octet; 256 to 65535 use 82 plus two; 65536 needs 83 plus three. For example, 300 is 0x012C,
// giving "30 82 01 2C".
TEST(BerEncode, DerLengthForms) {
  struct Case {
    size_t content;
    const char* header;
  } cases[] = {{127, "30 7F"}, {128, "30 81 80"}, {255, "30 81 FF"}, {256, "30 82 01 00"}, {300, "30 82 01 2C"},
               {65536, "30 83 01 00 00"}};
  for (const Case& c : cases) {
    Element ber(der_alloc());
    std::string contents(c.content - 2, 'q');
    // One OCTET STRING filling the construction: its own header is 2 to 4
    // octets, so build the contents with raw writes instead.
    ASSERT_EQ(ber_start_seq(ber.get(), LBER_DEFAULT), 0);
    std::string raw(c.content, 'r');
    // Raw octets with no inner header make the contents exactly c.content octets, so only the
    // outer header varies between cases.
    ASSERT_EQ(ber_write(ber.get(), raw.data(), static_cast<ber_len_t>(raw.size()), 0), static_cast<ber_slen_t>(raw.size()));
    Bytes header = hex(c.header);
    // The return is the header plus the contents, e.g. 4 + 300 = 304 for the 300-octet case.
    EXPECT_EQ(ber_put_seq(ber.get()), static_cast<int>(header.size() + c.content));
    Bytes out = written(ber.get());
    ASSERT_EQ(out.size(), header.size() + c.content);
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<long>(header.size()))), to_hex(header));
    // With the total size already checked, the final octet shows the raw contents follow the
    // header unchanged at the end.
    EXPECT_EQ(out.back(), 'r');
  }
  // The primitive long forms, up to four length octets.
  Element big(ber_alloc());
  // 2^24 is the smallest length that needs four length octets (01 00 00 00), so the header is "04
  // 84 01 00 00 00" and the call returns 16777216 + 6.
  std::string payload(16777216, 'p');
  ASSERT_EQ(ber_put_ostring(big.get(), payload.data(), static_cast<ber_len_t>(payload.size()), LBER_DEFAULT),
            16777216 + 6);
  Bytes head(big->buffer, big->buffer + 6);
  EXPECT_EQ(to_hex(head), "04 84 01 00 00 00");
}

// Nine nested constructions: the ninth record is allocated and released
// again, and the bytes equal what shallower nesting produces.
TEST(BerEncode, NineNestedConstructions) {
  for (int der : {0, LBER_USE_DER}) {
    Element ber(ber_alloc_t(der));
    // An opening brace alone writes nothing complete, so each call returns 0.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(ber_printf(ber.get(), "{"), 0);
    EXPECT_EQ(ber->depth, 9);
    // The innermost record must lie outside the eight inline slots, showing the ninth level lives
    // in a separately allocated record.
    EXPECT_TRUE(ber->open_constructions < ber->inline_constructions ||
                ber->open_constructions >= ber->inline_constructions + 8);
    // Three octets: "02 01 05".
    ASSERT_EQ(ber_printf(ber.get(), "i", 5), 3);
    int last = 0;
    // Only the outermost close is kept; its return is the size of the whole nest.
    for (int i = 0; i < 9; ++i) last = ber_printf(ber.get(), "}");
    Bytes out = written(ber.get());
    if (der) {
      // In DER each level adds two header octets around the 3-octet integer, so the lengths run
      // 03, 05, up to 13 (19), and the total is 3 + 2 * 9 = 21.
      EXPECT_EQ(last, 21);
      EXPECT_EQ(to_hex(out), "30 13 30 11 30 0F 30 0D 30 0B 30 09 30 07 30 05 30 03 02 01 05");
    } else {
      // Each level adds six header octets in the long form: 9 * 6 + 3 = 57.
      EXPECT_EQ(last, 9 * 6 + 3);
      EXPECT_EQ(out.size(), 57u);
      // The last nine octets are the innermost header and the integer, the same as with a single
      // level.
      EXPECT_EQ(to_hex(Bytes(out.end() - 9, out.end())), "30 84 00 00 00 03 02 01 05");
    }
  }
}

TEST(BerEncode, DeepNestingGrowsAndCleansUp) {
  // Deep enough to move the buffer while constructions are open; left
  // open, so ber_free must release the allocated records.
  Element ber(der_alloc());
  for (int i = 0; i < 400; ++i) ASSERT_EQ(ber_start_seq(ber.get(), LBER_DEFAULT), 0);
  EXPECT_GT(ber->growth_count, 0);
  // The inner 200 levels are closed after the buffer has moved and must still give positive
  // lengths; the outer 200 stay open for cleanup.
  for (int i = 0; i < 200; ++i) ASSERT_GT(ber_put_seq(ber.get()), 0);
}

TEST(BerEncode, ErrorsAndUnknownLetter) {
  Element ber(der_alloc());
  // With nothing open, both ways of closing a construction fail with -1.
  EXPECT_EQ(ber_put_seq(ber.get()), -1);
  EXPECT_EQ(ber_printf(ber.get(), "}"), -1);
  testing::internal::CaptureStderr();
  // The opening brace succeeds, then the unknown letter stops the call with -1 and a message on
  // stderr.
  EXPECT_EQ(ber_printf(ber.get(), "{z"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown fmt z\n");
  // The SEQUENCE stays open; closing it shows nothing after z was written.
  EXPECT_EQ(ber->depth, 1);
  // DER closing of an empty construction returns the two header octets.
  EXPECT_EQ(ber_printf(ber.get(), "}"), 2);
  EXPECT_EQ(to_hex(written(ber.get())), "30 00");
}

TEST(BerEncode, TrailingTagOverrideCarriesToNextCall) {
  Element ber(ber_alloc());
  // The trailing t has no item to apply to in this call. The override is kept on the element and
  // tags the first integer of the next call, as "85 01 02"; the second integer goes back to the
  // default 02.
  EXPECT_EQ(ber_printf(ber.get(), "it", 1, 0x85), 3);
  EXPECT_EQ(ber_printf(ber.get(), "ii", 2, 3), 3);
  EXPECT_EQ(to_hex(written(ber.get())), "02 01 01 85 01 02 02 01 03");
}

TEST(BerEncode, AllocationFailureInDeepNesting) {
  almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &table), 0);
  // Any allocation may fail under the fault hooks. When an opening or string fails, the body stops
  // and the element is released with whatever levels are still open. Twelve levels go past the
  // eight inline slots, so allocating a record is among the calls that can fail.
  almanac_test::alloc_sweep([](long) {
    Element ber(der_alloc());
    if (ber == nullptr) return;
    for (int i = 0; i < 12; ++i) {
      if (ber_printf(ber.get(), "{s", "value") == -1) return;
    }
    // Once all twelve levels opened, every close must succeed.
    for (int i = 0; i < 12; ++i) ASSERT_GT(ber_printf(ber.get(), "}"), 0);
  });
}

}  // namespace
