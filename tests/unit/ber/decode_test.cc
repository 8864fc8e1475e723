// The decoder: tags and lengths, every primitive, the element iterators,
// every ber_scanf letter, and the clean-up of a failed ber_scanf.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ber/element.h"
#include "ber/memory.h"
#include "support/alloc_fault.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;
using almanac::ber::mem_free;

namespace {

// Each case reads the same bytes twice: peek must return the tag without moving, and skip must
// move past the tag and length. In "04 82 01 00", 0x82 says two length octets follow, and 01 00
// gives 256. A multi-octet tag comes back with all its octets, so "1F 81 02" is 0x1f8102.
TEST(BerDecode, TagsAndLengths) {
  struct Case {
    const char* bytes;
    ber_tag_t tag;
    ber_len_t len;
  } cases[] = {
      {"04 03 61 62 63", 0x04, 3},
      {"04 80", 0x04, 0},  // the indefinite form reads as length 0
      {"04 81 80", 0x04, 128},
      {"04 82 01 00", 0x04, 256},
      {"04 84 01 00 00 00", 0x04, 16777216},
      {"04 84 FF FF FF FF", 0x04, 0xffffffffu},  // not compared with what remains
      {"1F 81 02 00", 0x1f8102, 0},
      {"BF 21 00", 0xbf21, 0},
      {"7F 81 82 03 05", 0x7f818203, 5},
      {"04 85 00 00 00 00 01", LBER_ERROR, 0},    // five length octets
      {"7F 81 82 83 04 00", LBER_ERROR, 0},       // five tag octets
      {"04 82 01", LBER_ERROR, 0},                // length cut short
      {"1F 81", LBER_ERROR, 0},                   // tag cut short
      {"", LBER_ERROR, 0},
  };
  for (const Case& c : cases) {
    Element ber = reader(hex(c.bytes));
    // 77 is a sentinel that shows whether the call wrote len.
    ber_len_t len = 77;
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), c.tag) << c.bytes;
    // After a peek the position is still at the start of the buffer, including on error.
    EXPECT_EQ(ber->position, ber->buffer) << c.bytes;
    len = 77;
    EXPECT_EQ(ber_skip_tag(ber.get(), &len), c.tag) << c.bytes;
    // A failed skip sets len to 0 instead of leaving the 77.
    EXPECT_EQ(len, c.tag == LBER_ERROR ? 0u : c.len) << c.bytes;
  }
}

// The contents are read as big-endian two's complement. "02 01 80" is -128, and +128 needs the
// leading zero of "02 02 00 80". At most four content octets fit a ber_int_t, so five fail even
// when they are leading zeros. "02 02 01" claims two octets and has one.
TEST(BerDecode, Integers) {
  struct Case {
    const char* bytes;
    ber_tag_t tag;
    ber_int_t value;
  } cases[] = {
      {"02 00", 0x02, 0},
      {"02 01 80", 0x02, -128},
      {"02 02 00 80", 0x02, 128},
      {"02 02 FF 7F", 0x02, -129},
      {"02 04 7F FF FF FF", 0x02, 0x7fffffff},
      {"02 04 80 00 00 00", 0x02, INT32_MIN},
      {"0A 01 03", 0x0a, 3},
      {"01 01 FF", 0x01, -1},
      {"02 05 00 00 00 00 01", LBER_ERROR, 0},
      {"02 02 01", LBER_ERROR, 0},
  };
  for (const Case& c : cases) {
    Element ber = reader(hex(c.bytes));
    ber_int_t value = 12345;
    EXPECT_EQ(ber_get_int(ber.get(), &value), c.tag) << c.bytes;
    if (c.tag != LBER_ERROR) {
      EXPECT_EQ(value, c.value) << c.bytes;
    }
  }
  // NULL must have zero length, so "05 01 00" is refused.
  Element null_ok = reader(hex("05 00"));
  EXPECT_EQ(ber_get_null(null_ok.get()), 0x05u);
  Element null_bad = reader(hex("05 01 00"));
  EXPECT_EQ(ber_get_null(null_bad.get()), LBER_ERROR);
}

TEST(BerDecode, Strings) {
  // Sentinel 1 shows whether s was written.
  char* s = reinterpret_cast<char*>(1);
  Element ok = reader(hex("04 03 61 62 63"));
  ASSERT_EQ(ber_get_stringa(ok.get(), &s), 0x04u);
  EXPECT_STREQ(s, "abc");
  mem_free(s);

  // A length greater than what remains fails before anything is allocated
  // and leaves the caller's pointer alone.
  almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &table), 0);
  Element short_data = reader(hex("04 05 61 62"));
  almanac_test::AllocFault::fail_at(0);
  char* untouched = reinterpret_cast<char*>(2);
  EXPECT_EQ(ber_get_stringa(short_data.get(), &untouched), LBER_ERROR);
  EXPECT_EQ(almanac_test::AllocFault::allocations(), 0);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(2));
  // This claims a length of 0xFFFFFFF0 with one octet present. Both the char* reader and the
  // berval reader must refuse it.
  Element huge = reader(hex("04 84 FF FF FF F0 61"));
  almanac_test::AllocFault::fail_at(0);
  EXPECT_EQ(ber_get_stringa(huge.get(), &untouched), LBER_ERROR);
  struct berval* bv = nullptr;
  EXPECT_EQ(ber_get_stringal(huge.get(), &bv), LBER_ERROR);
  EXPECT_EQ(bv, nullptr);
  // The berval reader may allocate its record before it checks the length, so one allocation is
  // allowed.
  EXPECT_LE(almanac_test::AllocFault::allocations(), 1);  // the berval record only

  // The embedded zero octet is counted in bv_len = 2, and a terminating NUL is still written after
  // the contents.
  Element al = reader(hex("04 02 00 7A"));
  ASSERT_EQ(ber_get_stringal(al.get(), &bv), 0x04u);
  EXPECT_EQ(bv->bv_len, 2u);
  EXPECT_EQ(bv->bv_val[1], 'z');
  EXPECT_EQ(bv->bv_val[2], '\0');
  ber_bvfree(bv);

  // Into the caller's buffer: the contents and a NUL must fit.
  char buf[4];
  // On input len is the buffer's size; on output it is the content length.
  ber_len_t len = sizeof(buf);
  Element fits = reader(hex("04 03 61 62 63"));
  EXPECT_EQ(ber_get_stringb(fits.get(), buf, &len), 0x04u);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(buf, "abc");
  len = sizeof(buf);
  Element too_long = reader(hex("04 04 61 62 63 64"));
  // Four content octets plus a NUL need 5 bytes, and buf has 4.
  EXPECT_EQ(ber_get_stringb(too_long.get(), buf, &len), LBER_ERROR);
  len = 0;
  Element zero = reader(hex("04 00"));
  // len 0 leaves no room even for the NUL of an empty string.
  EXPECT_EQ(ber_get_stringb(zero.get(), buf, &len), LBER_ERROR);
}

// The first content octet counts the unused bits in the last octet. In "03 02 05 A0", 8 bits minus
// 5 unused leaves 3. "03 00" has no count octet, and "03 03 00 12" claims more octets than remain.
TEST(BerDecode, BitStrings) {
  struct Case {
    const char* bytes;
    ber_tag_t tag;
    ber_len_t bits;
  } cases[] = {
      {"03 02 05 A0", 0x03, 3},
      {"03 03 00 12 34", 0x03, 16},
      {"03 01 00", 0x03, 0},
      {"03 00", LBER_ERROR, 0},
      {"03 03 00 12", LBER_ERROR, 0},
      // More unused bits than there are bits: refused rather than a bit
      // count larger than the data handed back.
      {"03 01 07", LBER_ERROR, 0},
      {"03 02 09 FF", LBER_ERROR, 0},
  };
  for (const Case& c : cases) {
    Element ber = reader(hex(c.bytes));
    char* data = reinterpret_cast<char*>(1);
    ber_len_t bits = 99;
    EXPECT_EQ(ber_get_bitstringa(ber.get(), &data, &bits), c.tag) << c.bytes;
    if (c.tag != LBER_ERROR) {
      EXPECT_EQ(bits, c.bits) << c.bytes;
      if (c.bits > 0) {
        // The data returned starts after the count octet, so its first byte is input byte 3.
        EXPECT_EQ(static_cast<unsigned char>(data[0]), hex(c.bytes)[3]);
      }
      // Only successful calls hand back data to free.
      mem_free(data);
    }
  }
}

TEST(BerDecode, ElementIterators) {
  Element empty = reader(hex("30 00"));
  ber_len_t len;
  char* last;
  // An empty sequence has no first element.
  EXPECT_EQ(ber_first_element(empty.get(), &len, &last), LBER_END_OF_ELEMENTS);

  // The sequence holds an INTEGER and an OCTET STRING in six content octets. The "05 00" NULL lies
  // outside it.
  Element seq = reader(hex("30 06 02 01 01 04 01 61 05 00"));
  ASSERT_EQ(ber_first_element(seq.get(), &len, &last), 0x02u);
  EXPECT_EQ(len, 1u);
  std::vector<ber_tag_t> tags;
  // last marks the end of the construction, and ber_next_element returns LBER_END_OF_ELEMENTS once
  // the position reaches it. Each pass skips the element with 'x', so the next call sees the
  // element that follows.
  for (ber_tag_t t = 0x02; t != LBER_END_OF_ELEMENTS; t = ber_next_element(seq.get(), &len, last)) {
    ASSERT_NE(t, LBER_ERROR);
    tags.push_back(t);
    ASSERT_EQ(ber_scanf(seq.get(), "x"), t);
  }
  EXPECT_EQ(tags, (std::vector<ber_tag_t>{0x02, 0x04}));
  // The NULL after the sequence is still there.
  EXPECT_EQ(ber_get_null(seq.get()), 0x05u);

  // A construction claiming more than is there ends at the data's end.
  Element overlong = reader(hex("30 7F 02 01 01"));
  // "30 7F" claims 127 content octets and only 3 follow, so last is clipped to the data's end.
  ASSERT_EQ(ber_first_element(overlong.get(), &len, &last), 0x02u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(last), overlong->end);
}

TEST(BerScanf, EveryLetter) {
  // {i e b n a O o s B l t T x v V} over one message.
  Element enc(der_alloc());
  static char one[] = "one";
  static char two[] = "two";
  static char* strs[] = {one, two, nullptr};
  struct berval bv1 = {1, const_cast<char*>("p")};
  static struct berval* bvs[] = {&bv1, nullptr};
  // Written in order: INTEGER 300, ENUMERATED 2, BOOLEAN true, NULL, and strings "A", "B\0b" (3
  // octets, via 'o'), "buf" and "Z". Then 2 bits of 0xC0, INTEGER 4, the string "skip" under tag
  // 0x83 set by 't', INTEGER 9, a sequence of strs, and a set of bvs.
  ASSERT_GT(ber_printf(enc.get(), "{iebnsossBitsi{v}[V]}", 300, 2, 1, "A", "B\0b", 3, "buf", "Z", "\xC0", 2, 4, 0x83,
                       "skip", 9, strs, bvs),
            0);
  Element ber = reader(written(enc.get()));
  ber_int_t i = 0, e = 0, b = 0, last_int = 0;
  char* a = nullptr;
  struct berval* big_o = nullptr;
  struct berval small_o = {0, nullptr};
  char buf[8];
  ber_len_t buflen = sizeof(buf);
  char* bits = nullptr;
  ber_len_t nbits = 0, peeked_len = 0;
  ber_tag_t peeked = 0, skipped = 0;
  char** v = nullptr;
  struct berval** vv = nullptr;
  ber_int_t four = 0;
  // 'l' and 't' only peek at the next element's length and tag. 'x' then skips the "skip" string,
  // so 'i' reads the 9 after it. The set written with '[' is read with '{'.
  ber_tag_t result = ber_scanf(ber.get(), "{iebnaOosBiltxi{v}{V}}", &i, &e, &b, &a, &big_o, &small_o, buf, &buflen,
                               &bits, &nbits, &four, &peeked_len, &peeked, &last_int, &v, &vv);
  EXPECT_EQ(result, 0x04u);  // the tag of the last element read (a string of V)
  EXPECT_EQ(i, 300);
  EXPECT_EQ(e, 2);
  // The encoder writes true as an all-ones octet, which reads back as -1.
  EXPECT_EQ(b, -1);
  EXPECT_STREQ(a, "A");
  EXPECT_EQ(big_o->bv_len, 3u);
  EXPECT_EQ(std::memcmp(big_o->bv_val, "B\0b", 3), 0);
  EXPECT_EQ(small_o.bv_len, 3u);
  EXPECT_STREQ(small_o.bv_val, "buf");
  // 's' stores the content length 1 into buflen.
  EXPECT_EQ(buflen, 1u);
  EXPECT_STREQ(buf, "Z");
  EXPECT_EQ(nbits, 2u);
  EXPECT_EQ(four, 4);
  EXPECT_EQ(peeked_len, 4u);
  EXPECT_EQ(peeked, 0x83u);
  EXPECT_EQ(last_int, 9);
  // 'T' consumes a header and stores its tag.
  Element hdr = reader(hex("A1 03 02 01 07"));
  ber_int_t inner = 0;
  EXPECT_EQ(ber_scanf(hdr.get(), "Ti", &skipped, &inner), 0x02u);
  EXPECT_EQ(skipped, 0xA1u);
  EXPECT_EQ(inner, 7);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "one");
  EXPECT_STREQ(v[1], "two");
  EXPECT_EQ(v[2], nullptr);
  ASSERT_NE(vv, nullptr);
  EXPECT_EQ(vv[0]->bv_len, 1u);
  EXPECT_EQ(vv[1], nullptr);
  mem_free(a);
  ber_bvfree(big_o);
  mem_free(small_o.bv_val);
  mem_free(bits);
  ber_svecfree(v);
  ber_bvecfree(vv);
}

TEST(BerScanf, EmptyFormatAndExhaustedPeek) {
  Element ber = reader(hex("05 00"));
  // An empty format reads nothing and returns 0, so the following 'n' still finds the NULL.
  EXPECT_EQ(ber_scanf(ber.get(), ""), 0u);
  EXPECT_EQ(ber_scanf(ber.get(), "n"), 0x05u);
  ber_tag_t tag = 0;
  EXPECT_EQ(ber_scanf(ber.get(), "t", &tag), LBER_ERROR);
  // 't' at the end of the data fails and stores LBER_ERROR as the tag.
  EXPECT_EQ(tag, LBER_ERROR);
}

TEST(BerScanf, EmptyConstructionGivesNullArray) {
  Element ber = reader(hex("30 00"));
  char** v = reinterpret_cast<char**>(1);
  // An empty construction gives a null pointer, not an empty array.
  EXPECT_EQ(ber_scanf(ber.get(), "v", &v), 0u);
  EXPECT_EQ(v, nullptr);
}

TEST(BerScanf, TwentyStringsCrossTheFirstEnlargement) {
  Element enc(der_alloc());
  std::vector<std::string> values;
  std::vector<char*> ptrs;
  for (int n = 0; n < 20; ++n) values.push_back("value" + std::to_string(n));
  for (auto& s : values) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  ASSERT_GT(ber_printf(enc.get(), "{v}", ptrs.data()), 0);
  std::vector<struct berval> bvs(20);
  std::vector<struct berval*> bvptrs;
  for (int n = 0; n < 20; ++n) {
    bvs[n] = {static_cast<ber_len_t>(values[n].size()), values[n].data()};
    bvptrs.push_back(&bvs[n]);
  }
  bvptrs.push_back(nullptr);
  // The second sequence is appended to the same element, so the read sees two constructions back
  // to back.
  ASSERT_GT(ber_printf(enc.get(), "{V}", bvptrs.data()), 0);
  Element ber = reader(written(enc.get()));
  char** v = nullptr;
  struct berval** vv = nullptr;
  // The result is the tag of the last string read, 0x04.
  ASSERT_EQ(ber_scanf(ber.get(), "{v}{V}", &v, &vv), 0x04u);
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(v[n], values[n]);
    EXPECT_EQ(std::string(vv[n]->bv_val, vv[n]->bv_len), values[n]);
  }
  EXPECT_EQ(v[20], nullptr);
  EXPECT_EQ(vv[20], nullptr);
  ber_svecfree(v);
  ber_bvecfree(vv);
}

TEST(BerScanf, FailureReleasesEarlierLetters) {
  // The second string is missing: the string read for 'a' is freed, its
  // pointer and the 'O' pointer are null.
  Element ber = reader(hex("30 05 04 03 61 62 63"));
  char* a = nullptr;
  // Sentinel 1 shows that 'O' nulls its pointer on failure.
  struct berval* o = reinterpret_cast<struct berval*>(1);
  EXPECT_EQ(ber_scanf(ber.get(), "{aO}", &a, &o), LBER_ERROR);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(o, nullptr);

  // Every allocating letter before a failing one.
  Element enc(der_alloc());
  static char s1[] = "s1";
  static char* strs[] = {s1, nullptr};
  struct berval x = {1, const_cast<char*>("x")};
  static struct berval* bvs[] = {&x, nullptr};
  // The scan reads these back in order. The last 's' meets "buf", which needs 4 bytes with its
  // NUL, against small's 2. So it fails after every allocating letter has already succeeded.
  ASSERT_GT(ber_printf(enc.get(), "{ssB{v}{V}sis}", "A", "o", "\xFF", 8, strs, bvs, "O", 5, "buf"), 0);
  Bytes bytes = written(enc.get());
  Element again = reader(bytes);
  char* sa = nullptr;
  struct berval so = {0, nullptr};
  char* sb = nullptr;
  ber_len_t nb = 0;
  char** sv = nullptr;
  struct berval** sV = nullptr;
  struct berval* sO = nullptr;
  ber_int_t si = 0;
  char small[2];
  ber_len_t small_len = sizeof(small);
  EXPECT_EQ(ber_scanf(again.get(), "{aoB{v}{V}Ois}", &sa, &so, &sb, &nb, &sv, &sV, &sO, &si, small, &small_len),
            LBER_ERROR);
  EXPECT_EQ(sa, nullptr);
  EXPECT_EQ(so.bv_val, nullptr);
  EXPECT_EQ(so.bv_len, 0u);
  EXPECT_EQ(sb, nullptr);
  EXPECT_EQ(sv, nullptr);
  EXPECT_EQ(sV, nullptr);
  EXPECT_EQ(sO, nullptr);
  // 'i' allocates nothing, so the value it read stays.
  EXPECT_EQ(si, 5);
}

TEST(BerScanf, UnknownLetter) {
  Element ber = reader(hex("04 01 61"));
  char* a = nullptr;
  testing::internal::CaptureStderr();
  // The unknown letter 'q' prints a message to stderr, and the string 'a' read before it is
  // released.
  EXPECT_EQ(ber_scanf(ber.get(), "aq", &a), LBER_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown fmt q\n");
  EXPECT_EQ(a, nullptr);
}

TEST(BerScanf, NIsANoOp) {
  // The password-modify request of RFC 3062 read back as ported programs
  // read it, N included; the result stays that of the letter before.
  Element ber = reader(hex("30 08 80 02 75 31 81 02 70 77"));
  char* user = nullptr;
  struct berval old = {0, nullptr};
  // 'a' reads the string under tag 0x80 and 'o' the one under 0x81. N consumes nothing, so the
  // result is 0x81 from 'o'.
  EXPECT_EQ(ber_scanf(ber.get(), "{aNoN}N", &user, &old), 0x81u);
  EXPECT_STREQ(user, "u1");
  EXPECT_EQ(std::string(old.bv_val, old.bv_len), "pw");
  mem_free(user);
  mem_free(old.bv_val);
}

TEST(BerScanf, PartialArrayOnFailingElement) {
  // The third entry is an INTEGER header with no contents: the two decoded
  // strings come back in a null-terminated array.
  Element ber = reader(hex("30 0A 04 01 61 04 01 62 04 05 63"));
  char** v = nullptr;
  EXPECT_EQ(ber_scanf(ber.get(), "v", &v), LBER_ERROR);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "b");
  EXPECT_EQ(v[2], nullptr);
  ber_svecfree(v);
}

// Allocation failure at every point of a ber_scanf that uses every
// allocating letter: no leak, and a failed call leaves only nulls.
TEST(BerScanf, AllocationFailureSweep) {
  Element enc(der_alloc());
  std::vector<std::string> values;
  std::vector<char*> ptrs;
  for (int n = 0; n < 18; ++n) values.push_back("v" + std::to_string(n));
  for (auto& s : values) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  std::vector<struct berval> bvs(5);
  std::vector<struct berval*> bvptrs;
  for (int n = 0; n < 5; ++n) {
    bvs[n] = {static_cast<ber_len_t>(values[n].size()), values[n].data()};
    bvptrs.push_back(&bvs[n]);
  }
  bvptrs.push_back(nullptr);
  ASSERT_GT(ber_printf(enc.get(), "{ssB{v}{V}s}", "alpha", "beta", "\xF0", 4, ptrs.data(), bvptrs.data(), "omega"), 0);
  const Bytes bytes = written(enc.get());

  almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &table), 0);
  // Each run builds its own reader and outputs, so runs share nothing but the encoded bytes.
  long points = almanac_test::alloc_sweep([&](long) {
    Element ber = reader(bytes);
    // The reader's own allocation can be the one that fails, and then there is nothing to scan.
    if (ber == nullptr) return;
    char* a = nullptr;
    struct berval o = {0, nullptr};
    char* bits = nullptr;
    ber_len_t nbits = 0;
    char** v = nullptr;
    struct berval** vv = nullptr;
    struct berval* big_o = nullptr;
    ber_tag_t tag = ber_scanf(ber.get(), "{aoB{v}{V}O}", &a, &o, &bits, &nbits, &v, &vv, &big_o);
    if (tag == LBER_ERROR) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(o.bv_val, nullptr);
      EXPECT_EQ(bits, nullptr);
      EXPECT_EQ(big_o, nullptr);
      // A failing 'v' or 'V' hands back what it decoded; earlier ones are
      // released.
      ber_svecfree(v);
      ber_bvecfree(vv);
      return;
    }
    EXPECT_STREQ(a, "alpha");
    // On success the 18-entry 'v' array is complete through its last string.
    EXPECT_STREQ(v[17], "v17");
    mem_free(a);
    mem_free(o.bv_val);
    mem_free(bits);
    ber_svecfree(v);
    ber_bvecfree(vv);
    ber_bvfree(big_o);
  });
  EXPECT_GT(points, 20);
}

}  // namespace
