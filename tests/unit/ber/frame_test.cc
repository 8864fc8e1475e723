// Framing: whole messages cut out of a byte stream however it is split,
// from a socket, from scripted reads and from memory; the size and tag
// limits; a peer that goes away mid-message; and bounded allocation for
// forged lengths.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "ber/element.h"
#include "ber/memory.h"
#include "ber/sockbuf.h"
#include "support/alloc_fault.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;

namespace {

// Lets unique_ptr release a Sockbuf through ber_sockbuf_free.
struct SockbufDeleter {
  void operator()(Sockbuf* sb) const { ber_sockbuf_free(sb); }
};
using SockbufPtr = std::unique_ptr<Sockbuf, SockbufDeleter>;

// A message of the given content length: 30, shortest length, contents.
Bytes message(size_t content, unsigned seed) {
  Element ber(der_alloc());
  std::string body(content, 'a');
  // Letters vary with index and seed, so two messages differ and a message cut at the wrong place
  // shows up as a content mismatch; with seed 1, octet 0 is 'b'.
  for (size_t i = 0; i < content; ++i) body[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  ber_start_seq(ber.get(), LBER_DEFAULT);
  // A raw write keeps the contents at exactly content octets; the DER header then takes 2 to 5
  // octets, e.g. "30 82 01 2C" for 300.
  ber_write(ber.get(), body.data(), static_cast<ber_len_t>(body.size()), 0);
  ber_put_seq(ber.get());
  return written(ber.get());
}

// After framing, position is at the first content octet, so this yields the contents without the
// tag and length.
Bytes contents_of(BerElement* ber) { return Bytes(ber->position, ber->end); }

// A scripted peer behind the read-function option: serves the bytes in
// chunks of the given sizes, answering "nothing now" (-1) between chunks
// when asked to, and 0 once everything is served.
struct Script {
  Script(Bytes d, std::vector<size_t> c, bool pause) : data(std::move(d)), chunks(std::move(c)), pause_between(pause) {}
  Bytes data;
  std::vector<size_t> chunks;
  bool pause_between = false;
  // Index of the next data octet to serve.
  size_t at = 0;
  // Counts chunks served; the size is taken modulo the list, so a one-entry list repeats forever.
  size_t chunk = 0;
  // Octets of the current chunk not yet served; zero means the next call starts a new chunk.
  size_t left_in_chunk = 0;
  // Set after one EAGAIN, so the following call serves data instead of pausing again.
  bool paused = false;
  int calls = 0;
  // Every length the library asked for, in call order.
  std::vector<int> asked;
};

// The descriptor carries the Script pointer rather than a real socket. Once all data is served it
// returns 0. At a chunk boundary after the first chunk, with pauses enabled, it returns -1 with
// EAGAIN once. Otherwise it serves up to length octets of the current chunk. With chunks {1} and
// pauses, the reads go: one octet, -1, one octet, -1, and so on.
int LDAP_CALLBACK scripted_read(LBER_SOCKET descriptor, void* buffer, int length) {
  auto* s = reinterpret_cast<Script*>(static_cast<intptr_t>(descriptor));
  ++s->calls;
  s->asked.push_back(length);
  if (s->at == s->data.size()) return 0;
  if (s->left_in_chunk == 0) {
    // at > 0 keeps the very first read from pausing.
    if (s->pause_between && !s->paused && s->at > 0) {
      s->paused = true;
      errno = EAGAIN;
      return -1;
    }
    s->paused = false;
    // No chunk sizes means one chunk holding all the data.
    size_t size = s->chunks.empty() ? s->data.size() : s->chunks[s->chunk++ % s->chunks.size()];
    // The last chunk is clipped to the octets left.
    s->left_in_chunk = std::min(size, s->data.size() - s->at);
  }
  // The library may ask for less than the chunk; the rest is served on the next call without a
  // pause.
  size_t n = std::min(s->left_in_chunk, static_cast<size_t>(length));
  std::memcpy(buffer, s->data.data() + s->at, n);
  s->at += n;
  s->left_in_chunk -= n;
  return static_cast<int>(n);
}

SockbufPtr scripted_sockbuf(Script* script) {
  SockbufPtr sb(ber_sockbuf_alloc());
  // The caller checks for null, which happens when allocation fails under the fault hooks.
  if (sb == nullptr) return sb;
  LBER_SOCKET d = static_cast<LBER_SOCKET>(reinterpret_cast<intptr_t>(script));
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d), 0);
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_READ_FUNCTION, reinterpret_cast<void*>(scripted_read)), 0);
  return sb;
}

// Frames every message the script yields, calling again after a pause,
// and returns their tags and contents.
std::vector<std::pair<ber_tag_t, Bytes>> frame_all(Sockbuf* sb, Script* script, int max_calls = 100000) {
  std::vector<std::pair<ber_tag_t, Bytes>> out;
  Element ber(ber_alloc());
  for (int i = 0; i < max_calls; ++i) {
    ber_len_t len = 0;
    // A failed call here may only mean the script paused, so the loop calls again. max_calls
    // bounds a framer that never completes.
    ber_tag_t tag = ber_get_next(sb, &len, ber.get());
    if (tag != LBER_DEFAULT) {
      out.emplace_back(tag, contents_of(ber.get()));
      // A framed element holds one message, so the next message gets a new element.
      ber.reset(ber_alloc());
      continue;
    }
    // Stop only when every octet is served, no chunk is half served and no pause is pending; a
    // pause mid-message must lead to another call.
    if (script->at == script->data.size() && script->left_in_chunk == 0 && !script->paused) break;
  }
  return out;
}

TEST(BerFrame, SocketpairWithRandomChunks) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<Bytes> messages;
  // Sizes straddle the short/long length boundary (127, 128), values near 8192, and messages over
  // a megabyte. Together with random write sizes, message borders fall anywhere inside a read.
  size_t sizes[] = {0, 1, 127, 128, 300, 8191, 8192, 8193, 70000, 1 << 20, 5, 65536};
  unsigned seed = 1;
  for (size_t s : sizes) messages.push_back(message(s, seed++));
  Bytes stream;
  for (auto& m : messages) stream.insert(stream.end(), m.begin(), m.end());
  // Random writes of 1 to 65536 octets; closing the write end lets the reader see end of stream
  // after the last message.
  std::thread writer([&] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> chunk(1, 65536);
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = std::min(chunk(rng), stream.size() - at);
      ssize_t w = write(fds[1], stream.data() + at, n);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    close(fds[1]);
  });
  SockbufPtr sb(ber_sockbuf_alloc());
  LBER_SOCKET d = fds[0];
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d);
  for (size_t i = 0; i < messages.size(); ++i) {
    Element ber(ber_alloc());
    ber_len_t len = 0;
    ASSERT_EQ(ber_get_next(sb.get(), &len, ber.get()), 0x30u) << "message " << i;
    // Seeds were assigned from 1 in order, so i + 1 rebuilds message i. ber_skip_tag moves past
    // its header so both sides compare contents only.
    Bytes expected = message(sizes[i], static_cast<unsigned>(i + 1));
    Element whole = reader(expected);
    ber_len_t content = 0;
    ber_skip_tag(whole.get(), &content);
    EXPECT_EQ(contents_of(ber.get()), contents_of(whole.get())) << "message " << i;
  }
  // The peer has closed: no further message.
  Element after(ber_alloc());
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(sb.get(), &len, after.get()), LBER_DEFAULT);
  // The writer is joined before its descriptor's peer is closed.
  writer.join();
  close(fds[0]);
}

TEST(BerFrame, OneByteAtATimeMatchesAllAtOnce) {
  // A non-DER five-octet length for 256 contents, followed by a DER message, so both length forms
  // are framed.
  Bytes stream = hex("30 84 00 00 01 00");
  Bytes body(256);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i);
  stream.insert(stream.end(), body.begin(), body.end());
  Bytes second = message(40, 3);
  stream.insert(stream.end(), second.begin(), second.end());

  Script whole{stream, {}, false};
  SockbufPtr a = scripted_sockbuf(&whole);
  auto expected = frame_all(a.get(), &whole);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].second, body);

  // One octet per read with a pause between, so each framing call fails after one octet and must
  // resume where it stopped.
  Script bytewise{stream, {1}, true};
  SockbufPtr b = scripted_sockbuf(&bytewise);
  EXPECT_EQ(frame_all(b.get(), &bytewise), expected);
}

TEST(BerFrame, TwoMessagesInOneReadNeedOneRead) {
  Bytes stream = message(10, 1);
  Bytes second = message(20, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  Script script{stream, {}, false};
  SockbufPtr sb = scripted_sockbuf(&script);
  Element first(ber_alloc());
  ber_len_t len = 0;
  ASSERT_EQ(ber_get_next(sb.get(), &len, first.get()), 0x30u);
  // Both messages arrive in the first read.
  EXPECT_EQ(script.calls, 1);
  Element next(ber_alloc());
  ASSERT_EQ(ber_get_next(sb.get(), &len, next.get()), 0x30u);
  EXPECT_EQ(len, 20u);
  // The second message is framed from octets already buffered, with no further read; its len of 20
  // is the content length.
  EXPECT_EQ(script.calls, 1);
}

TEST(BerFrame, ReadExactAsksOnlyForWhatIsNeeded) {
  Script script{hex("30 05 01 02 03 04 05 30 00"), {}, false};
  SockbufPtr sb = scripted_sockbuf(&script);
  // With exact reads the framer asks for the tag octet, the length octet, then the five content
  // octets. The trailing "30 00" is never requested.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_READ_EXACT, &script), 0);
  Element ber(ber_alloc());
  ber_len_t len = 0;
  ASSERT_EQ(ber_get_next(sb.get(), &len, ber.get()), 0x30u);
  EXPECT_EQ(script.asked, (std::vector<int>{1, 1, 5}));
}

// An empty message used to stay incomplete forever when framed from a
// connection (while memory framing completed it).
TEST(BerFrame, EmptyMessageCompletes) {
  // An empty message, "30 00", followed by a second message.
  Script script{hex("30 00 02 01 07"), {}, false};
  SockbufPtr sb = scripted_sockbuf(&script);
  Element ber(ber_alloc());
  // len starts nonzero, so the 0 below shows the call wrote it.
  ber_len_t len = 9;
  ASSERT_EQ(ber_get_next(sb.get(), &len, ber.get()), 0x30u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ber->position, ber->end);
  Element next(ber_alloc());
  ASSERT_EQ(ber_get_next(sb.get(), &len, next.get()), 0x02u);
  EXPECT_EQ(contents_of(next.get()), hex("07"));
}

TEST(BerFrame, ValidTagRefusesForeignFirstOctet) {
  Script script{hex("61 03 01 02 03"), {}, false};
  SockbufPtr sb = scripted_sockbuf(&script);
  ber_tag_t valid = 0x30;
  // Only 0x30 is accepted as the first octet; 0x61 is refused.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_VALID_TAG, &valid), 0);
  Element ber(ber_alloc());
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT);
  EXPECT_EQ(len, 1u);
  // The refusal sticks: the rest of the foreign message is never framed.
  EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT);

  int consumed = -1;
  Element mem(ber_alloc());
  Bytes data = hex("61 03 01 02 03");
  // Framing from memory with the same Sockbuf applies its valid tag too: EINVAL and nothing
  // consumed.
  EXPECT_EQ(ber_get_next_buffer_ext(data.data(), 5, &len, mem.get(), &consumed, sb.get()), LBER_DEFAULT);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(consumed, 0);
}

TEST(BerFrame, MaxIncomingAndOverlongLengths) {
  struct Case {
    const char* header;
    ber_tag_t from_memory;
  } cases[] = {{"30 65", LBER_TOO_LARGE}, {"30 81 65", LBER_TOO_LARGE}, {"30 85 00 00 00 00 01", LBER_TOO_LARGE},
               {"30 64", 0x30}};
  for (const Case& c : cases) {
    Bytes data = hex(c.header);
    // 101 zero octets follow the header, enough for any declared body.
    data.resize(data.size() + 101, 0x00);
    Script script{data, {}, false};
    SockbufPtr sb = scripted_sockbuf(&script);
    ber_len_t limit = 100;
    ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_MAX_INCOMING, &limit), 0);
    int stored = 0;
    ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_MAX_INCOMING, &stored);
    EXPECT_EQ(stored, 100);
    Element ber(ber_alloc());
    ber_len_t len = 0;
    // Framing from a connection reports LBER_DEFAULT where memory framing reports LBER_TOO_LARGE.
    ber_tag_t expect_next = c.from_memory == LBER_TOO_LARGE ? LBER_DEFAULT : 0x30u;
    EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), expect_next) << c.header;
    if (expect_next == LBER_DEFAULT) {
      // Every later call on the element fails the same way.
      EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT) << c.header;
    }
    Element mem(ber_alloc());
    int consumed = -1;
    // Cleared so EMSGSIZE is known to come from this call.
    errno = 0;
    EXPECT_EQ(ber_get_next_buffer_ext(data.data(), static_cast<int>(data.size()), &len, mem.get(), &consumed, sb.get()),
              c.from_memory)
        << c.header;
    if (c.from_memory == LBER_TOO_LARGE) {
      EXPECT_EQ(errno, EMSGSIZE) << c.header;
      EXPECT_EQ(consumed, 0);
    }
  }
}

TEST(BerFrame, PeerClosesMidMessage) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Bytes m = message(1000, 9);
  // 600 of the 1004 octets (a 4-octet header "30 82 03 E8" plus 1000 contents), then the writer
  // closes.
  ASSERT_EQ(write(fds[1], m.data(), 600), 600);
  close(fds[1]);
  SockbufPtr sb(ber_sockbuf_alloc());
  LBER_SOCKET d = fds[0];
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d);
  Element ber(ber_alloc());
  ber_len_t len = 0;
  EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT);
  EXPECT_EQ(len, 600u - 4u);  // content bytes read by this call
  EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT);
  // On the next call the closed peer yields nothing more: failure again, with len 0.
  EXPECT_EQ(len, 0u);
  close(fds[0]);
}

// Allocation tracking for the forged-length tests: the largest single
// request seen.
size_t g_largest = 0;
// Records the largest request, then forwards to the fault-hook allocator.
void* tracking_malloc(size_t n) {
  g_largest = std::max(g_largest, n);
  return almanac_test::AllocFault::hooks().malloc_fn(n);
}
void* tracking_calloc(size_t c, size_t n) {
  g_largest = std::max(g_largest, c * n);
  return almanac_test::AllocFault::hooks().calloc_fn(c, n);
}

// A length prefix of 0xFFFFFFFF alone must not make the client allocate
// gigabytes: buffers grow only with the bytes that arrive.
TEST(BerFrame, ForgedLengthAllocatesOnlyForBytesReceived) {
  almanac_test::HookTable hooks = almanac_test::AllocFault::hooks();
  hooks.malloc_fn = tracking_malloc;
  hooks.calloc_fn = tracking_calloc;
  // Installed for the whole library; the plain hooks are restored at the end of the test.
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &hooks), 0);
  // A declared length of 0xFFFFFFFF followed by only 5000 content octets.
  Bytes data = hex("30 84 FF FF FF FF");
  data.resize(data.size() + 5000, 0x41);
  {
    g_largest = 0;
    Script script{data, {}, false};
    SockbufPtr sb = scripted_sockbuf(&script);
    Element ber(ber_alloc());
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(sb.get(), &len, ber.get()), LBER_DEFAULT);
    // The call fails waiting for more, with len at the 5000 content octets received, not the
    // declared length.
    EXPECT_EQ(len, 5000u);
    EXPECT_LE(g_largest, 128u * 1024u);
  }
  {
    g_largest = 0;
    Element ber(ber_alloc());
    ber_len_t len = 0;
    int consumed = 0;
    EXPECT_EQ(ber_get_next_buffer_ext(data.data(), static_cast<int>(data.size()), &len, ber.get(), &consumed, nullptr),
              LBER_DEFAULT);
    // Memory framing consumes every octet offered and reports the declared length, yet allocates
    // at most 16 KiB.
    EXPECT_EQ(consumed, static_cast<int>(data.size()));
    EXPECT_EQ(len, 0xffffffffu);
    EXPECT_LE(g_largest, 16u * 1024u);
    // Fed in small pieces the buffer still grows geometrically.
    Element pieces(ber_alloc());
    g_largest = 0;
    const unsigned char* p = data.data();
    size_t left = data.size();
    int steps = 0;
    while (left > 0) {
      // 7-octet pieces take about 716 calls; at most eight growths over those calls shows the
      // buffer is not resized for each piece.
      int n = static_cast<int>(std::min<size_t>(left, 7));
      ber_get_next_buffer_ext(p, n, &len, pieces.get(), &consumed, nullptr);
      // Only consumed octets are skipped, so any unconsumed ones are offered again.
      p += consumed;
      left -= static_cast<size_t>(consumed);
      ++steps;
    }
    EXPECT_LE(g_largest, 16u * 1024u);
    EXPECT_LE(pieces->growth_count, 8);
  }
  almanac_test::HookTable plain = almanac_test::AllocFault::hooks();
  ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &plain);
}

TEST(BerFrame, AllocationFailureLeavesElementRetryable) {
  almanac_test::HookTable table = almanac_test::AllocFault::hooks();
  ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FUNCTIONS, &table), 0);
  Bytes stream = message(3000, 5);
  // 3000 contents need the 4-octet header "30 82 0B B8", so the body starts at offset 4.
  Bytes body(stream.begin() + 4, stream.end());
  almanac_test::alloc_sweep([&](long) {
    Script script{stream, {100}, true};
    SockbufPtr sb = scripted_sockbuf(&script);
    if (sb == nullptr) return;
    Element ber(ber_alloc());
    if (ber == nullptr) return;
    // 200 calls cover the 31 chunks and 30 pauses, plus retries after failed allocations.
    for (int i = 0; i < 200; ++i) {
      ber_len_t len = 0;
      if (ber_get_next(sb.get(), &len, ber.get()) == 0x30u) {
        EXPECT_EQ(contents_of(ber.get()), body);
        return;
      }
    }
    ADD_FAILURE() << "never completed";
  });
}

// Framing from memory: any split of the data gives the same messages as
// the data in one piece, including tags of several octets split between
// calls (whose octets used to be lost).
TEST(BerFrame, MemorySplitsMatchWhole) {
  // A four-octet tag, 7F 81 82 03, reported as 0x7f818203, followed by four DER messages of 0,
  // 900, 1800 and 2700 contents.
  Bytes stream = hex("7F 81 82 03 03 61 62 63");
  for (int i = 0; i < 4; ++i) {
    Bytes m = message(static_cast<size_t>(i) * 900, static_cast<unsigned>(i));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  auto frame = [&](size_t piece) {
    std::vector<std::pair<ber_tag_t, Bytes>> out;
    Element ber(ber_alloc());
    size_t at = 0;
    size_t fed_end = 0;
    while (at < stream.size()) {
      // Each call offers piece new octets past the furthest point already offered, plus any octets
      // not yet consumed, so no octet is offered twice as new data.
      fed_end = std::min(stream.size(), std::max(fed_end, at) + piece);
      ber_len_t len = 0;
      int consumed = 0;
      ber_tag_t tag = ber_get_next_buffer_ext(stream.data() + at, static_cast<int>(fed_end - at), &len, ber.get(),
                                              &consumed, nullptr);
      at += static_cast<size_t>(consumed);
      if (tag != LBER_DEFAULT) {
        // len is the content length left in the framed element.
        EXPECT_EQ(len, static_cast<ber_len_t>(ber->end - ber->position));
        out.emplace_back(tag, contents_of(ber.get()));
        ber.reset(ber_alloc());
      }
    }
    return out;
  };
  auto whole = frame(stream.size());
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].first, 0x7f818203u);
  EXPECT_EQ(whole[0].second, hex("61 62 63"));
  // A piece size of 1 feeds each tag octet in a separate call.
  for (size_t piece : {1, 2, 3, 5, 64, 1000}) EXPECT_EQ(frame(piece), whole) << "piece " << piece;
}

}  // namespace
