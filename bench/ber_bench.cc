// Speed and allocation counts of the BER codec on typical LDAP traffic:
// encoding a SearchRequest, decoding a SearchResultEntry into strings,
// framing 1 MiB of back-to-back messages (from memory and through a
// Sockbuf), with memcpy of the same bytes as the physical floor.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ber/element.h"
#include "ber/memory.h"
#include "lber.h"

namespace {

// Counting hooks installed through the codec's own option.
long g_allocations = 0;
// Each allocation made through these hooks adds one to g_allocations, and so does each realloc.
// Frees are not counted, so the allocs_per_op figures count only acquisitions.
void* count_malloc(size_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void* count_calloc(size_t c, size_t n) {
  ++g_allocations;
  return std::calloc(c, n);
}
void* count_realloc(void* p, size_t n) {
  ++g_allocations;
  return std::realloc(p, n);
}
void count_free(void* p) { std::free(p); }

// The static flag makes the hooks go in once per process, so all later benchmarks share one
// running counter. Each benchmark subtracts its own starting value from that counter.
void install_hooks() {
  static bool done = false;
  if (done) return;
  lber_memalloc_fns fns = {count_malloc, count_calloc, count_realloc, count_free};
  ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &fns);
  done = true;
}

// The names are writable arrays because kAttrs needs char* elements, and a string literal cannot
// bind to char* in C++. The null pointer at the end of kAttrs ends the list that the v format
// reads.
char a0[] = "cn", a1[] = "mail", a2[] = "uid", a3[] = "telephoneNumber", a4[] = "memberOf";
char* kAttrs[] = {a0, a1, a2, a3, a4, nullptr};

// SearchRequest: nested filter (&(objectClass=person)(|(cn=ab*)(mail=x@y))),
// five attributes, one control.
BerElement* encode_search(int msgid) {
  // The message is built over four ber_printf calls. The sequences opened in one call are closed
  // in later ones: the third call closes the SearchRequest, and the last call closes the controls
  // and then the outer message.
  BerElement* ber = der_alloc();
  // This is a three-byte control value, handed to the O format as a berval.
  struct berval value = {3, const_cast<char*>("\x30\x01\x00")};
  ber_printf(ber, "{it{seeiib", msgid, 0x63, "ou=people,dc=example,dc=com", 2, 0, 100, 30, 0);
  ber_printf(ber, "t{t{ss}t{t{st{ts}}t{ss}}}", 0xA0, 0xA3, "objectClass", "person", 0xA1, 0xA4, "cn", 0x30, 0x80, "ab",
             0xA3, "mail", "x@y");
  ber_printf(ber, "{v}}", kAttrs);
  ber_printf(ber, "t{{sbO}}}", 0xA0, "1.2.840.113556.1.4.319", 1, &value);
  return ber;
}

// flatten copies the flattened bytes into a vector and then releases the berval that ber_flatten
// allocated.
std::vector<unsigned char> flatten(BerElement* ber) {
  struct berval* bv = nullptr;
  ber_flatten(ber, &bv);
  std::vector<unsigned char> out(bv->bv_val, bv->bv_val + bv->bv_len);
  ber_bvfree(bv);
  return out;
}

// SearchResultEntry: DN and ten attributes, every third with three values.
std::vector<unsigned char> entry_bytes(int msgid) {
  BerElement* ber = der_alloc();
  ber_printf(ber, "{it{s{", msgid, 0x64, "uid=jdoe,ou=people,dc=example,dc=com");
  // Attributes 0, 3, 6 and 9 get two extra values each. That gives 4×3 + 6×1 = 18 values over the
  // ten attributes.
  for (int a = 0; a < 10; ++a) {
    std::string type = "attribute" + std::to_string(a);
    std::vector<std::string> values{"value number " + std::to_string(a)};
    if (a % 3 == 0) values.insert(values.end(), {"second value", "a somewhat longer third value for the entry"});
    std::vector<struct berval> bvs;
    // The bervals point into the strings in values, so values must outlive the ber_printf call
    // below.
    for (auto& v : values) bvs.push_back({static_cast<ber_len_t>(v.size()), v.data()});
    std::vector<struct berval*> ptrs;
    // All of bvs is filled before any pointer into it is taken, so no later growth can move them.
    for (auto& b : bvs) ptrs.push_back(&b);
    ptrs.push_back(nullptr);
    ber_printf(ber, "{s[V]}", type.c_str(), ptrs.data());
  }
  // These three braces close the attribute list, the entry and the message, in that order.
  ber_printf(ber, "}}}");
  std::vector<unsigned char> out = flatten(ber);
  ber_free(ber, 1);
  return out;
}

void BM_EncodeSearchRequest(benchmark::State& state) {
  install_hooks();
  long before = g_allocations;
  size_t bytes = 0;
  for (auto _ : state) {
    BerElement* ber = encode_search(42);
    // The size is read on every pass, but only the last pass's value feeds the counters.
    bytes = ber_get_buf_datalen(ber);
    benchmark::DoNotOptimize(ber->buffer);
    ber_free(ber, 1);
  }
  // The allocations counted over all passes are divided by the iteration count. For example, 900
  // allocations over 100 iterations gives 9 per encode.
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSearchRequest);

void BM_EncodeEightNestedLevels(benchmark::State& state) {
  install_hooks();
  long before = g_allocations;
  for (auto _ : state) {
    BerElement* ber = der_alloc();
    // Eight nested sequences around one integer isolate the cost of opening and closing sequences.
    ber_printf(ber, "{{{{{{{{i}}}}}}}}", 5);
    benchmark::DoNotOptimize(ber->position);
    ber_free(ber, 1);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeEightNestedLevels);

void BM_DecodeSearchResultEntry(benchmark::State& state) {
  install_hooks();
  // The input is built before before is read, so its own allocations are not charged to decoding.
  std::vector<unsigned char> bytes = entry_bytes(7);
  struct berval bv = {static_cast<ber_len_t>(bytes.size()), reinterpret_cast<char*>(bytes.data())};
  long before = g_allocations;
  for (auto _ : state) {
    BerElement* ber = ber_init(&bv);
    ber_int_t id;
    ber_tag_t op;
    char* dn = nullptr;
    // This reads the message ID, the operation tag and the DN as a newly allocated string. It
    // leaves the element at the attribute list, which the loop below walks.
    ber_scanf(ber, "{it{a", &id, &op, &dn);
    almanac::ber::mem_free(dn);
    ber_len_t len;
    char* last;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_END_OF_ELEMENTS && tag != LBER_ERROR;
         tag = ber_next_element(ber, &len, last)) {
      char* type = nullptr;
      char** values = nullptr;
      // Each attribute yields its type and a null-terminated vector of value strings. Both are
      // freed on every pass, so the allocation count covers the whole per-entry copy.
      ber_scanf(ber, "{a[v]}", &type, &values);
      benchmark::DoNotOptimize(values);
      almanac::ber::mem_free(type);
      ber_svecfree(values);
    }
    ber_free(ber, 1);
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSearchResultEntry);

// 1 MiB of entries back to back.
const std::vector<unsigned char>& stream() {
  // The stream is built once, on first use, and shared by the three 1 MiB benchmarks. Entries are
  // appended until the total reaches 1<<20 bytes, so the last entry may end past that mark.
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> out;
    for (int id = 1; out.size() < (1u << 20); ++id) {
      std::vector<unsigned char> e = entry_bytes(id);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  }();
  return data;
}

void BM_FrameFromMemory1MiB(benchmark::State& state) {
  install_hooks();
  const std::vector<unsigned char>& data = stream();
  long before = g_allocations;
  long messages = 0;
  for (auto _ : state) {
    size_t at = 0;
    messages = 0;
    while (at < data.size()) {
      BerElement* ber = ber_alloc();
      ber_len_t len;
      int consumed = 0;
      // Each call frames one message from the bytes not yet consumed, into a fresh element.
      // consumed advances at past it.
      ber_tag_t tag = ber_get_next_buffer_ext(data.data() + at, static_cast<int>(data.size() - at), &len, ber,
                                              &consumed, nullptr);
      at += static_cast<size_t>(consumed);
      if (tag == LBER_DEFAULT) state.SkipWithError("framing failed");
      ++messages;
      ber_free(ber, 1);
    }
  }
  state.counters["messages"] = static_cast<double>(messages);
  // Allocations are divided by iterations and then by messages. messages holds the count from the
  // last iteration.
  state.counters["allocs_per_msg"] = static_cast<double>(g_allocations - before) /
                                     static_cast<double>(state.iterations()) / static_cast<double>(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FrameFromMemory1MiB);

// The same stream through a Sockbuf whose read function serves it from
// memory, 16 KiB per read, as a socket would.
struct Source {
  // at is the read cursor; it advances by whatever each read hands out.
  const unsigned char* data;
  size_t size;
  size_t at;
};
int LDAP_CALLBACK source_read(LBER_SOCKET descriptor, void* buffer, int length) {
  // The descriptor carries a Source pointer through intptr_t instead of a socket number.
  auto* s = reinterpret_cast<Source*>(static_cast<intptr_t>(descriptor));
  size_t n = s->size - s->at;
  if (n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
  // Each read returns the smallest of the bytes left, length and 16384. For example, 100000 bytes
  // left with length 65536 returns 16384, and the end of the stream returns 0.
  if (n > 16384) n = 16384;
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

void BM_FrameThroughSockbuf1MiB(benchmark::State& state) {
  install_hooks();
  const std::vector<unsigned char>& data = stream();
  long before = g_allocations;
  long messages = 0;
  for (auto _ : state) {
    Source source{data.data(), data.size(), 0};
    Sockbuf* sb = ber_sockbuf_alloc();
    LBER_SOCKET d = static_cast<LBER_SOCKET>(reinterpret_cast<intptr_t>(&source));
    ber_sockbuf_set_option(sb, SOCKBUF_OPTION_DESCRIPTOR, &d);
    ber_sockbuf_set_option(sb, SOCKBUF_OPTION_READ_FUNCTION, reinterpret_cast<void*>(source_read));
    messages = 0;
    for (;;) {
      BerElement* ber = ber_alloc();
      ber_len_t len;
      ber_tag_t tag = ber_get_next(sb, &len, ber);
      // The element is freed before the tag is tested, so the element of the final, failing call
      // is released too.
      ber_free(ber, 1);
      if (tag == LBER_DEFAULT) break;
      ++messages;
    }
    ber_sockbuf_free(sb);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["allocs_per_msg"] = static_cast<double>(g_allocations - before) /
                                     static_cast<double>(state.iterations()) / static_cast<double>(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FrameThroughSockbuf1MiB);

// The floor installs no hooks and counts no allocations. ClobberMemory keeps each copy from being
// optimized away.
void BM_MemcpyFloor1MiB(benchmark::State& state) {
  const std::vector<unsigned char>& data = stream();
  std::vector<unsigned char> dst(data.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemcpyFloor1MiB);

}  // namespace

BENCHMARK_MAIN();
