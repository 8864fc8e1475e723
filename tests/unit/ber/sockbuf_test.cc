// Sockbuf records and options, and writing with ber_flush: whole and
// partial writes, the copy-output options and the gather-write path.

#include "ber/sockbuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ber/element.h"
#include "support/alloc_fault.h"
#include "unit/ber/ber_test_util.h"

using namespace ber_test;

namespace {

// Lets SockbufPtr free the sockbuf through ber_sockbuf_free when a test ends, including when a
// failed ASSERT returns early.
struct SockbufDeleter {
  void operator()(Sockbuf* sb) const { ber_sockbuf_free(sb); }
};
using SockbufPtr = std::unique_ptr<Sockbuf, SockbufDeleter>;

// These stubs are never called here: the tests only compare their addresses with what the options
// give back.
int LDAP_CALLBACK ext_read(int, void*, int, void*) { return 0; }
int LDAP_CALLBACK ext_write(int, const void*, int, void*) { return 0; }
int LDAP_CALLBACK gather(int, BerGatherEntry*, int, void*) { return 0; }

TEST(BerSockbuf, IoFunctionRecords) {
  SockbufPtr sb(ber_sockbuf_alloc());
  int marker = 0;
  SockbufIoFunctions shorter = {SOCKBUF_IO_FUNCTIONS_SIZE_SHORT, ext_read, ext_write, &marker, gather};
  // The short-form record is accepted even though its last slot names a gather function.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &shorter), 0);
  SockbufIoFunctions back = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, nullptr, nullptr, gather};
  ASSERT_EQ(ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &back), 0);
  // Get fills the caller's record. The size 40 and the null gather_write show that the short
  // record stored earlier did not keep the gather function passed with it.
  EXPECT_EQ(back.size, 40);
  EXPECT_EQ(back.read, ext_read);
  EXPECT_EQ(back.write, ext_write);
  EXPECT_EQ(back.argument, &marker);
  EXPECT_EQ(back.gather_write, nullptr);  // the short form has none

  // A full-size record does store gather_write, so the same get now returns it. Read and write
  // need not both be set.
  SockbufIoFunctions full = {SOCKBUF_IO_FUNCTIONS_SIZE, ext_read, nullptr, nullptr, gather};
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &full), 0);
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &back);
  EXPECT_EQ(back.gather_write, gather);
  void* arg = nullptr;
  // IO_ARGUMENT changes only the argument pointer. It is read back into a void* holder.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_ARGUMENT, &marker), 0);
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_IO_ARGUMENT, &arg);
  EXPECT_EQ(arg, &marker);

  // A size of 12 matches neither record form, so set and get both refuse it with -1.
  SockbufIoFunctions odd = {12, ext_read, ext_write, nullptr, nullptr};
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &odd), -1);
  EXPECT_EQ(ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &odd), -1);
  // A null record clears the functions. back.size is set to the full form again before the get,
  // because get writes that field.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, nullptr), 0);
  back.size = SOCKBUF_IO_FUNCTIONS_SIZE;
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &back);
  EXPECT_EQ(back.read, nullptr);
}

TEST(BerSockbuf, ScalarOptionsAndRefusals) {
  SockbufPtr sb(ber_sockbuf_alloc());
  LBER_SOCKET d = 0x123456789LL, got = 0;
  // got starts at 0, so a get that wrote nothing would fail the comparison with d.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d), 0);
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &got);
  EXPECT_EQ(got, d);
  int flag = 0;
  // COPY_OUTPUT takes the pointer itself as the switch. flag points at 0, yet the option reads
  // back as 1, and passing a null pointer turns copying off.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, &flag), 0);  // pointer alone
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, &flag);
  EXPECT_EQ(flag, 1);
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, nullptr);
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, &flag);
  EXPECT_EQ(flag, 0);
  ber_tag_t tag = 0x30;
  // The valid tag is set from a ber_tag_t and read back through an int holder.
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_VALID_TAG, &tag), 0);
  int tag_back = 0;
  ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_VALID_TAG, &tag_back);
  EXPECT_EQ(tag_back, 0x30);
  // Each refusal returns -1: a null value for an option that needs one, an unknown option number,
  // a null sockbuf, and a null place to read into.
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_VALID_TAG, nullptr), -1);
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, nullptr), -1);
  EXPECT_EQ(ber_sockbuf_set_option(sb.get(), 0x800, &d), -1);
  EXPECT_EQ(ber_sockbuf_set_option(nullptr, SOCKBUF_OPTION_DESCRIPTOR, &d), -1);
  EXPECT_EQ(ber_sockbuf_get_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, nullptr), -1);
  // Both free calls are given null and must simply return.
  ber_sockbuf_free(nullptr);
  ber_sockbuf_free_data(nullptr);
}

// Builds a DER sequence holding one octet string of content bytes. Byte i is i*13 cut to 8 bits
// (byte 20 is 260 mod 256 = 4), so a chunk written out of place shows up. The 'm' fill is always
// overwritten.
Element encoded(size_t content) {
  Element ber(der_alloc());
  std::string body(content, 'm');
  for (size_t i = 0; i < content; ++i) body[i] = static_cast<char>(i * 13);
  ber_printf(ber.get(), "{o}", body.data(), static_cast<ber_len_t>(body.size()));
  return ber;
}

// Reads until end of file or an error, so the writing side must be closed first or this blocks.
Bytes read_all(int fd) {
  Bytes out;
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

TEST(BerFlush, WritesThroughSocketAndFrees) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SockbufPtr sb(ber_sockbuf_alloc());
  LBER_SOCKET d = fds[0];
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d);
  // 5000 content bytes make an element of several kilobytes. Both copies must fit in the socket
  // buffer, because nothing reads fds[1] until both flushes have returned.
  Element ber = encoded(5000);
  Bytes expected = written(ber.get());
  // Flushed twice, the element goes out twice (a finished write used to
  // leave the element looking sent, so the second flush sent nothing).
  ASSERT_EQ(ber_flush(sb.get(), ber.get(), 0), 0);
  // With freeit 1 the flush takes the element and frees it, so release() stops Element from
  // freeing it again. The first flush passes 0 and leaves the element with the test.
  ASSERT_EQ(ber_flush(sb.get(), ber.release(), 1), 0);
  // Closing the sending end lets read_all see end of file after the two copies.
  close(fds[0]);
  Bytes twice = expected;
  twice.insert(twice.end(), expected.begin(), expected.end());
  EXPECT_EQ(read_all(fds[1]), twice);
  close(fds[1]);
}

// A write function that takes at most a few bytes and says "not now"
// every other call, like a full non-blocking socket.
struct Trickle {
  // out collects the bytes accepted; calls counts every call, refused ones included.
  Bytes out;
  int calls = 0;
};
int LDAP_CALLBACK trickle_write(int, const void* buffer, int length, void* argument) {
  auto* t = static_cast<Trickle*>(argument);
  // Even-numbered calls fail with EAGAIN and odd ones take at most 7 bytes. A 100-byte body
  // encodes to 104 bytes (2 header bytes for the sequence, 2 for the octet string), which needs 15
  // accepting calls and about as many refusals.
  if (++t->calls % 2 == 0) {
    errno = EAGAIN;
    return -1;
  }
  int n = std::min(length, 7);
  const auto* p = static_cast<const unsigned char*>(buffer);
  t->out.insert(t->out.end(), p, p + n);
  return n;
}

TEST(BerFlush, PartialWritesResumeWhereTheyStopped) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  Trickle t;
  SockbufPtr sb(ber_sockbuf_alloc());
  SockbufIoFunctions fns = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, trickle_write, &t, nullptr};
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &fns), 0);
  LBER_SOCKET copy = pipefd[1];
  // COPY_DESCRIPTOR names the pipe as the copy target and COPY_OUTPUT turns copying on; &copy
  // serves there only as a non-null pointer.
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_DESCRIPTOR, &copy);
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT, &copy);
  Element ber = encoded(100);
  Bytes expected = written(ber.get());
  // Each refusal makes ber_flush return non-zero, and the loop calls it again with the same
  // element. Each call must continue from the first unsent byte, which the equal outputs check.
  // The cap of 1000 stops a flush that never finishes.
  int failures = 0;
  while (ber_flush(sb.get(), ber.get(), 0) != 0) ASSERT_LT(++failures, 1000);
  EXPECT_GT(failures, 5);
  EXPECT_EQ(t.out, expected);
  close(pipefd[1]);
  // The copy received every byte exactly once.
  EXPECT_EQ(read_all(pipefd[0]), expected);
  close(pipefd[0]);
}

TEST(BerFlush, CopyOutputOnlyWritesOnlyTheCopy) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  Trickle t;
  SockbufPtr sb(ber_sockbuf_alloc());
  SockbufIoFunctions fns = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, trickle_write, &t, nullptr};
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &fns);
  LBER_SOCKET copy = pipefd[1];
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_DESCRIPTOR, &copy);
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_COPY_OUTPUT_ONLY, &copy);
  Element ber = encoded(50);
  Bytes expected = written(ber.get());
  // With copy-only output the whole element goes to the copy descriptor. The flush returns its
  // length rather than 0, and the write function is never called.
  EXPECT_EQ(ber_flush(sb.get(), ber.get(), 0), static_cast<int>(expected.size()));
  EXPECT_EQ(t.calls, 0);
  close(pipefd[1]);
  EXPECT_EQ(read_all(pipefd[0]), expected);
  close(pipefd[0]);
}

// A gather-write function used to receive a list with no pointers in it,
// so nothing was sent while the flush reported success.
struct Gathered {
  // out gathers the accepted bytes; limit caps what one call takes across all entries.
  Bytes out;
  int limit;
};
// Copies the entries in order until limit bytes are taken, skips entries with a null base, and
// returns the count taken, as a partial write would.
int LDAP_CALLBACK gather_write(int, BerGatherEntry* list, int count, void* argument) {
  auto* g = static_cast<Gathered*>(argument);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (list[i].base == nullptr) continue;
    int n = std::min(static_cast<int>(list[i].length), g->limit - sent);
    g->out.insert(g->out.end(), list[i].base, list[i].base + n);
    sent += n;
  }
  return sent;
}

TEST(BerFlush, GatherWriteSendsTheMessageAndResumes) {
  // A limit of 40 splits the 104-byte element into three flushes: 64 bytes left after the first,
  // then 24, then 0.
  Gathered g{{}, 40};
  SockbufPtr sb(ber_sockbuf_alloc());
  SockbufIoFunctions fns = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, nullptr, &g, gather_write};
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &fns);
  Element ber = encoded(100);
  Bytes expected = written(ber.get());
  // When a flush stops short, it returns the number of bytes still unsent.
  int left = ber_flush(sb.get(), ber.get(), 1);
  EXPECT_EQ(left, static_cast<int>(expected.size()) - 40);
  while (left > 0) left = ber_flush(sb.get(), ber.get(), 1);
  // freeit is 1 on every call, yet the same pointer is passed again after each partial flush, so
  // only the call that finishes can have freed it.
  EXPECT_EQ(left, 0);
  ber.release();  // freed by the flush that completed
  EXPECT_EQ(g.out, expected);
}

TEST(BerFlush, FailedWriteReportsMinusOne) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Closing fds[1] before any write leaves fds[0] with no peer.
  close(fds[1]);
  SockbufPtr sb(ber_sockbuf_alloc());
  LBER_SOCKET d = fds[0];
  ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_DESCRIPTOR, &d);
  Element ber = encoded(10);
  // The peer is gone: an error, not a signal that ends the process.
  EXPECT_EQ(ber_flush(sb.get(), ber.get(), 0), -1);
  // errno is checked right after the failed flush, before close can change it.
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
  // A null sockbuf is refused with -1.
  EXPECT_EQ(ber_flush(nullptr, ber.get(), 0), -1);
}

// A write function that records each call's bytes apart.
int LDAP_CALLBACK record_write(int, const void* buffer, int length, void* argument) {
  // Keeps each call's bytes as a separate entry and reports every byte as written, so the number
  // of entries shows how writes were grouped.
  auto* calls = static_cast<std::vector<Bytes>*>(argument);
  const auto* p = static_cast<const unsigned char*>(buffer);
  calls->emplace_back(p, p + length);
  return length;
}

TEST(BerFlush, HeldWritesLeaveTogetherInOrder) {
  std::vector<Bytes> calls;
  SockbufPtr sb(ber_sockbuf_alloc());
  SockbufIoFunctions fns = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, record_write, &calls, nullptr};
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &fns), 0);
  Bytes all;
  // While output is held, each flush returns 0 and nothing reaches the write function. The sizes
  // 10, 3000 and 30 put a large element between two small ones.
  almanac::ber::hold_output(sb.get(), true);
  for (int size : {10, 3000, 30}) {
    Element ber = encoded(size);
    Bytes one = written(ber.get());
    all.insert(all.end(), one.begin(), one.end());
    ASSERT_EQ(ber_flush(sb.get(), ber.get(), 0), 0);
  }
  EXPECT_TRUE(calls.empty());
  // Closing the hold sends nothing by itself; the next write takes the
  // held bytes along, in order, in one call.
  almanac::ber::hold_output(sb.get(), false);
  EXPECT_TRUE(calls.empty());
  Element last = encoded(5);
  Bytes tail = written(last.get());
  all.insert(all.end(), tail.begin(), tail.end());
  ASSERT_EQ(ber_flush(sb.get(), last.get(), 0), 0);
  // One call that carries all four elements shows the held bytes went out ahead of the new one.
  // has_held_output then confirms that nothing is left behind.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], all);
  EXPECT_FALSE(almanac::ber::has_held_output(sb.get()));
}

TEST(BerFlush, HeldBytesRefusedByAFullSocketAreSentLater) {
  Trickle t;
  SockbufPtr sb(ber_sockbuf_alloc());
  SockbufIoFunctions fns = {SOCKBUF_IO_FUNCTIONS_SIZE, nullptr, trickle_write, &t, nullptr};
  ASSERT_EQ(ber_sockbuf_set_option(sb.get(), SOCKBUF_OPTION_IO_FUNCTIONS, &fns), 0);
  Bytes all;
  // Two elements with 40 and 60 content bytes (44 and 64 encoded) are held while nothing is sent.
  almanac::ber::hold_output(sb.get(), true);
  for (int size : {40, 60}) {
    Element ber = encoded(size);
    Bytes one = written(ber.get());
    all.insert(all.end(), one.begin(), one.end());
    ASSERT_EQ(ber_flush(sb.get(), ber.get(), 0), 0);
  }
  almanac::ber::hold_output(sb.get(), false);
  int refusals = 0;
  // send_held_output returns non-zero while bytes remain, here each time trickle_write refuses
  // with EAGAIN. The 108 bytes at up to 7 per accepting call need 16 accepting calls, so well over
  // 5 refusals come first.
  while (almanac::ber::send_held_output(sb.get()) != 0) {
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_LT(++refusals, 1000);
  }
  EXPECT_GT(refusals, 5);
  EXPECT_EQ(t.out, all);
}

}  // namespace
