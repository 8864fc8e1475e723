// Element buffers: creation, the growth policy, ownership, options and the
// raw read and write primitives.

#include "ber/element.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ber/memory.h"
#include "support/alloc_fault.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;

namespace {

// TOTAL_LENGTH is read through ber_get_option. Position and end are saved first and put back
// after, so the helper leaves the element's state as it found it.
ber_len_t capacity(BerElement* ber) {
  ber_len_t total = 0;
  size_t saved_position = static_cast<size_t>(ber->position - ber->buffer);
  unsigned char* saved_end = ber->end;
  EXPECT_EQ(ber_get_option(ber, BER_OPTION_TOTAL_LENGTH, &total), 0);
  ber->position = ber->buffer + saved_position;
  ber->end = saved_end;
  return total;
}

void install_counting_hooks() {
  almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  // An ASSERT failing in a void helper returns only from the helper, and the calling test goes on.
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &table), 0);
}

TEST(BerElement, AllocOptionsBecomeDerBit) {
  struct Case {
    int options;
    int der;
  } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 4}};
  for (const Case& c : cases) {
    Element ber(ber_alloc_t(c.options));
    ASSERT_NE(ber, nullptr);
    int der = -1;
    EXPECT_EQ(ber_get_option(ber.get(), BER_OPTION_DER, &der), 0);
    EXPECT_EQ(der, c.der) << "options " << c.options;
    EXPECT_EQ(ber->options, c.der);
  }
  Element der(der_alloc());
  EXPECT_EQ(der->options, 4);
}

TEST(BerElement, GrowthAcceleratesByUnits) {
  // Small writes into a full buffer: 1024 -> 2, 4, 7, 11 units.
  Element ber(ber_alloc());
  std::vector<char> block(1024, 'x');
  ASSERT_EQ(ber_write(ber.get(), block.data(), 1024, 0), 1024);
  EXPECT_EQ(capacity(ber.get()), 1024u);
  ber_len_t expected[] = {2048, 4096, 7168, 11264};
  for (ber_len_t want : expected) {
    // The buffer is filled exactly, so the one-byte write after it is what forces each growth.
    while (static_cast<ber_len_t>(ber->end - ber->position) > 0) {
      ber_len_t left = static_cast<ber_len_t>(ber->end - ber->position);
      ASSERT_EQ(ber_write(ber.get(), block.data(), left < 1024 ? left : 1024, 0), static_cast<ber_slen_t>(left < 1024 ? left : 1024));
    }
    ASSERT_EQ(ber_write(ber.get(), "y", 1, 0), 1);
    EXPECT_EQ(capacity(ber.get()), want);
  }
  // The contents survived every move.
  EXPECT_EQ(std::memcmp(ber->buffer, block.data(), 1024), 0);
}

// 1024 bytes plus 3000 need 4024. The first step would give only 2048, so growth goes to 4096, the
// smallest multiple of 1024 that fits.
TEST(BerElement, LargeFirstWriteGrowsByWholeUnits) {
  Element ber(ber_alloc());
  std::vector<char> block(1024, 'a');
  ASSERT_EQ(ber_write(ber.get(), block.data(), 1024, 0), 1024);
  std::vector<char> big(3000, 'b');
  ASSERT_EQ(ber_write(ber.get(), big.data(), 3000, 0), 3000);
  EXPECT_EQ(capacity(ber.get()), 4096u);
  EXPECT_EQ(ber_get_buf_datalen(ber.get()), 4024u);
}

TEST(BerElement, InitCopiesAndGrowsForLongData) {
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  Element ber = reader(data);
  ASSERT_NE(ber, nullptr);
  ber_len_t left = 0;
  EXPECT_EQ(ber_get_option(ber.get(), BER_OPTION_BYTES_LEFT, &left), 0);
  EXPECT_EQ(left, 3000u);
  // 3000 bytes exceed the default 1024, so the copy grew the buffer once.
  EXPECT_EQ(ber->growth_count, 1);
  std::vector<char> out(4000);
  EXPECT_EQ(ber_read(ber.get(), out.data(), 4000), 3000);
  EXPECT_EQ(std::memcmp(out.data(), data.data(), 3000), 0);
  // Reading at the end returns 0 bytes.
  EXPECT_EQ(ber_read(ber.get(), out.data(), 10), 0);
}

TEST(BerElement, NullcharElementGetsBufferOnFirstWrite) {
  BerElement ber;
  // The element starts with no buffer, and the first write allocates one default unit of 1024.
  ber_init_w_nullchar(&ber, BER_ALLOC_DER);
  EXPECT_EQ(ber.buffer, nullptr);
  EXPECT_EQ(ber.options, 4);
  EXPECT_EQ(ber.tag, LBER_DEFAULT);
  ASSERT_EQ(ber_write(&ber, "0123456789", 10, 0), 10);
  EXPECT_EQ(ber.end - ber.buffer, 1024);
  EXPECT_EQ(ber_get_buf_datalen(&ber), 10u);
  // The element itself is on the stack, so only its buffer is freed.
  almanac::ber::mem_free(ber.buffer);
}

// A caller's buffer whose size is not a whole number of units once made
// growth hand back a buffer too small for the pending write.
TEST(BerElement, StackBufferOfOddSizeGrowsEnoughForTheWrite) {
  char stack[1000];
  BerElement ber;
  ASSERT_EQ(ber_stack_init(&ber, 0, stack, sizeof(stack)), 1);
  std::vector<char> fill(1000, 'f');
  // This fills the caller's 1000 bytes. The next 1024 bytes need 2024 in all, and that is more
  // than the first growth step alone gives.
  ASSERT_EQ(ber_write(&ber, fill.data(), 1000, 0), 1000);
  std::vector<char> more(1024, 'm');
  ASSERT_EQ(ber_write(&ber, more.data(), 1024, 0), 1024);
  EXPECT_GE(ber.end - ber.buffer, 2024);
  EXPECT_EQ(ber_get_buf_datalen(&ber), 2024u);
  // Bytes 1000 to 2023 hold the second write, so 1999 is an 'm'.
  EXPECT_EQ(ber.buffer[1999], 'm');
  // After growth the buffer belongs to the element, which is why the test frees it.
  EXPECT_EQ(ber.flags & almanac::ber::kFlagBufferNotOwned, 0);
  almanac::ber::mem_free(ber.buffer);

  BerElement owned;
  // A null buffer with size 64 makes ber_stack_init allocate 64 bytes of its own.
  ASSERT_EQ(ber_stack_init(&owned, 0, nullptr, 64), 1);
  EXPECT_EQ(owned.end - owned.buffer, 64);
  almanac::ber::mem_free(owned.buffer);
  EXPECT_EQ(ber_stack_init(nullptr, 0, nullptr, 64), 0);
}

TEST(BerElement, BufferSizeOptionIgnoresSmallValues) {
  size_t size = 0;
  ASSERT_EQ(ber_get_option(nullptr, BER_OPTION_BUFFER_SIZE, &size), 0);
  EXPECT_EQ(size, 1024u);
  for (size_t small : {size_t{512}, size_t{1024}}) {
    // Values at or below the default of 1024 are accepted but change nothing.
    EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_BUFFER_SIZE, &small), 0);
    ber_get_option(nullptr, BER_OPTION_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 1024u);
  }
  size_t bigger = 4096;
  EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_BUFFER_SIZE, &bigger), 0);
  {
    Element ber(ber_alloc());
    EXPECT_EQ(capacity(ber.get()), 4096u);
  }
  // The size is a process-wide setting, so it goes back to 1024 for the tests that follow.
  almanac::ber::set_default_buffer_size(1024);
}

TEST(BerElement, OptionsOnElementAndRefusals) {
  Element ber(ber_alloc());
  ber_write(ber.get(), "abcdef", 6, 0);
  // Resetting with 1 turns the 6 written bytes into data to read.
  ber_reset(ber.get(), 1);
  ber_len_t value = 0;
  EXPECT_EQ(ber_get_option(ber.get(), BER_OPTION_TOTAL_LENGTH, &value), 0);
  EXPECT_EQ(value, 6u);
  ber_len_t two = 2;
  EXPECT_EQ(ber_set_option(ber.get(), BER_OPTION_POSITION, &two), 0);
  EXPECT_EQ(ber_get_option(ber.get(), BER_OPTION_BYTES_LEFT, &value), 0);
  EXPECT_EQ(value, 4u);
  ber_len_t one = 1;
  // With the position at 2, 4 bytes remain. Setting BYTES_LEFT to 1 moves the end, so the 4-byte
  // read returns only 'c', the byte at index 2.
  EXPECT_EQ(ber_set_option(ber.get(), BER_OPTION_BYTES_LEFT, &one), 0);
  char c[4] = {};
  EXPECT_EQ(ber_read(ber.get(), c, 4), 1);
  EXPECT_EQ(c[0], 'c');
  // DER and the spare flag are switched by the pointer alone.
  int flag = 0;
  // Any non-null pointer sets the flag, whatever it points to, and null clears it.
  EXPECT_EQ(ber_set_option(ber.get(), BER_OPTION_SPARE_FLAG, &value), 0);
  ber_get_option(ber.get(), BER_OPTION_SPARE_FLAG, &flag);
  EXPECT_EQ(flag, 8);
  EXPECT_EQ(ber_set_option(ber.get(), BER_OPTION_SPARE_FLAG, nullptr), 0);
  ber_get_option(ber.get(), BER_OPTION_SPARE_FLAG, &flag);
  EXPECT_EQ(flag, 0);
  // Element options with a null element, and unknown options.
  for (int option : {1, 2, 4, 8, 16}) {
    EXPECT_EQ(ber_get_option(nullptr, option, &value), -1) << option;
    EXPECT_EQ(ber_set_option(nullptr, option, &value), -1) << option;
  }
  EXPECT_EQ(ber_set_option(ber.get(), 0x100, &value), -1);
  EXPECT_EQ(ber_get_option(nullptr, BER_OPTION_RESERVED_64, nullptr), 0);
  lber_memalloc_fns fns;
  EXPECT_EQ(ber_get_option(nullptr, LBER_OPT_MEMORY_FUNCTIONS, &fns), 0);
}

TEST(BerElement, ResetSwitchesDirection) {
  Element ber(ber_alloc());
  ber_write(ber.get(), "xyz", 3, 0);
  // Set to a non-null value so the test can see that the reset clears it.
  ber->transfer_position = ber->buffer;
  ber_reset(ber.get(), 1);
  // Reset with 1 rewinds for reading over the 3 bytes written. Reset with 0 puts the position at
  // the end.
  EXPECT_EQ(ber->position, ber->buffer);
  EXPECT_EQ(ber->end - ber->buffer, 3);
  EXPECT_EQ(ber->transfer_position, nullptr);
  ber_reset(ber.get(), 0);
  EXPECT_EQ(ber->position, ber->end);
}

TEST(BerElement, FlattenCopiesWrittenBytes) {
  struct berval* bv = nullptr;
  // A null element flattens to an empty berval instead of an error.
  ASSERT_EQ(ber_flatten(nullptr, &bv), 0);
  EXPECT_EQ(bv->bv_len, 0u);
  EXPECT_EQ(bv->bv_val, nullptr);
  ber_bvfree(bv);

  Element ber(ber_alloc());
  ber_write(ber.get(), "hello", 5, 0);
  ASSERT_EQ(ber_flatten(ber.get(), &bv), 0);
  EXPECT_EQ(bv->bv_len, 5u);
  EXPECT_STREQ(bv->bv_val, "hello");
  ber_bvfree(bv);
}

TEST(BerElement, DupSharesBufferButNotConstructionSlots) {
  Element ber(der_alloc());
  // "{{i" opens two sequences and writes 02 01 07, returning 3 bytes.
  ASSERT_EQ(ber_printf(ber.get(), "{{i", 7), 3);
  Element copy(ber_dup(ber.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->buffer, ber->buffer);
  // The copy's open-construction pointer lies inside its own inline slots, not the original's. So
  // closing "}}" on the copy fills in the shared buffer without touching the original's state.
  EXPECT_GE(copy->open_constructions, copy->inline_constructions);
  EXPECT_LT(copy->open_constructions, copy->inline_constructions + 8);
  ASSERT_GT(ber_printf(copy.get(), "}}"), 0);
  EXPECT_EQ(to_hex(written(copy.get())), "30 05 30 03 02 01 07");
  // Only one of the two may free the shared buffer; it is not owned here.
  ber->depth = 0;
  ber->open_constructions = nullptr;
}

TEST(BerElement, SpecialAllocPlacesCallerAreaFirst) {
  BerElement* ber = nullptr;
  void* block = ber_special_alloc(10, &ber);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(ber, nullptr);
  // The caller's 10 bytes come first in the block, followed by the element at an address aligned
  // for BerElement.
  EXPECT_GE(reinterpret_cast<char*>(ber), static_cast<char*>(block) + 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ber) % alignof(BerElement), 0u);
  EXPECT_EQ(ber->end - ber->buffer, 1024);
  std::memset(block, 0x5a, 10);
  std::vector<char> big(5000, 'q');
  // 5000 bytes force growth past the 1024-byte buffer that came with the block.
  ASSERT_EQ(ber_write(ber, big.data(), 5000, 0), 5000);  // grown, owned buffer
  ber_special_free(block, ber);
}

TEST(BerElement, DatalenCountsOpenConstructionHeader) {
  Element ber(ber_alloc());
  ASSERT_EQ(ber_printf(ber.get(), "{i", 1), 3);
  // One tag octet, five reserved length octets, three content octets.
  EXPECT_EQ(ber_get_buf_datalen(ber.get()), 9u);
  // flatten yields nothing while a construction is still open.
  EXPECT_TRUE(written(ber.get()).empty());
  EXPECT_EQ(ber_get_buf_datalen(nullptr), 0u);
  EXPECT_EQ(ber_get_buf_databegin(nullptr), nullptr);
}

TEST(BerElement, FreeWithoutBufferLeavesGrownBuffer) {
  BerElement* ber = ber_alloc();
  std::vector<char> big(5000, 'g');
  ASSERT_EQ(ber_write(ber, big.data(), 5000, 0), 5000);
  unsigned char* grown = ber->buffer;
  // Passing 0 frees the element only. The grown buffer stays readable, and the caller frees it.
  ber_free(ber, 0);
  EXPECT_EQ(grown[4999], 'g');
  almanac::ber::mem_free(grown);
}

TEST(BerElement, BervalHelpers) {
  struct berval src = {3, const_cast<char*>("abc")};
  struct berval* copy = ber_bvdup(&src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->bv_len, 3u);
  EXPECT_EQ(copy->bv_val[3], '\0');
  struct berval none = {5, nullptr};
  // With a null bv_val the copy is empty, even though bv_len was 5.
  struct berval* empty = ber_bvdup(&none);
  EXPECT_EQ(empty->bv_len, 0u);
  EXPECT_EQ(empty->bv_val, nullptr);
  auto** vec = static_cast<struct berval**>(almanac::ber::mem_malloc(3 * sizeof(struct berval*)));
  vec[0] = copy;
  vec[1] = empty;
  vec[2] = nullptr;
  ber_bvecfree(vec);
  ber_bvecfree(nullptr);
  ber_svecfree(nullptr);
  ber_bvfree(nullptr);
}

TEST(BerElement, AllocationFailuresLeaveNothingBehind) {
  install_counting_hooks();
  // Under each injected failure, every call either succeeds or fails without leaving an allocation
  // behind.
  almanac_test::alloc_sweep([](long) {
    Bytes data(5000, 0x42);
    Element ber = reader(data);
    if (ber == nullptr) return;
    struct berval* flat = nullptr;
    // Moving the position to the end makes all 5000 bytes count as written for flatten.
    ber->position = ber->end;
    if (ber_flatten(ber.get(), &flat) == 0) ber_bvfree(flat);
    Element dup(ber_dup(ber.get()));
    if (dup != nullptr) {
      // The flag keeps the copy's deleter from freeing the buffer the original still owns.
      dup->flags |= almanac::ber::kFlagBufferNotOwned;  // the buffer is shared
    }
    struct berval src = {4, const_cast<char*>("abcd")};
    ber_bvfree(ber_bvdup(&src));
  });
  almanac_test::alloc_sweep([](long) {
    // Growth that fails leaves the old buffer and contents in place.
    Element ber(ber_alloc());
    if (ber == nullptr) return;
    std::vector<char> big(3000, 'z');
    ber_write(ber.get(), "keep", 4, 0);
    // A growth that fails returns -1 and keeps the 4 bytes already written.
    if (ber_write(ber.get(), big.data(), 3000, 0) == -1) {
      EXPECT_EQ(ber_get_buf_datalen(ber.get()), 4u);
      EXPECT_EQ(std::memcmp(ber->buffer, "keep", 4), 0);
    }
  });
}

}  // namespace
