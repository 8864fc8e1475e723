// Long runs of entries: once a connection has delivered many entries in a
// row the engine reads it in batches. Whatever arrives after such a run
// (the end of the search, an answer to another request, nothing at all)
// must reach the caller exactly as without batching: a zero time-out still
// sees every byte that has arrived, a longer one is honoured in full, and a
// small answer behind the run is not held back.

#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/handles.h"
#include "support/hook_install.h"

namespace {

using almanac_test::Bytes;
using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace msg = almanac_test::ldap;

constexpr int kOne = 0;

// Entries of exactly `size` bytes each (the value is padded to fit), all
// in one write.
Bytes entry_run(int64_t msgid, int count, size_t size) {
  Bytes run;
  for (int i = 0; i < count; ++i) {
    std::string dn = "cn=" + std::to_string(i) + ",dc=example";
    auto entry = [&](size_t pad) {
      return msg::search_entry(msgid, dn, {{"description", {std::string(pad, 'x')}}});
    };
    // The overhead is the same for every pad but for the length octets.
    size_t pad = size;
    Bytes e = entry(pad);
    for (int tries = 0; e.size() != size && pad > 0 && tries < 8; ++tries) {
      pad = e.size() > size ? pad - std::min(pad, e.size() - size) : pad + (size - e.size());
      e = entry(pad);
    }
    EXPECT_EQ(e.size(), size);
    run.insert(run.end(), e.begin(), e.end());
  }
  return run;
}

int start_search(LDAP* ld) {
  int msgid = -1;
  EXPECT_EQ(ldap_search_ext(ld, "dc=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &msgid),
            LDAP_SUCCESS);
  return msgid;
}

// Reads one message of msgid with the given time-out; returns its type (0
// on time-out) and the entry's DN in *dn when it is one.
int next_message(LDAP* ld, int msgid, timeval tv, std::string* dn = nullptr) {
  LDAPMessage* m = nullptr;
  int type = ldap_result(ld, msgid, kOne, &tv, &m);
  if (type == LDAP_RES_SEARCH_ENTRY && dn != nullptr) {
    char* text = ldap_get_dn(ld, m);
    *dn = text != nullptr ? text : "";
    ldap_memfree(text);
  }
  ldap_msgfree(m);
  return type;
}

// Everything the server sends has arrived before the first read: a run of
// 300 entries of 256 bytes (75 KB, inside the socket's first window) and
// the result. Polls with a zero time-out must then never come back empty,
// even when what is left is far below a batch. (256-byte entries end
// exactly where a read-ahead buffer does, so the engine polls between
// them.)
TEST(ReadBatching, ZeroTimeOutSeesEveryByteThatHasArrived) {
  constexpr int kEntries = 300;
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag == msg::kBindRequest) c.send(msg::bind_response(m.msgid, 0));
    if (m.op_tag != msg::kSearchRequest) return;
    Bytes all = entry_run(m.msgid, kEntries, 256);
    Bytes done = msg::search_done(m.msgid, 0);
    all.insert(all.end(), done.begin(), done.end());
    c.send(all);
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = almanac_test::v3_handle(fake.port());
  int msgid = start_search(ld);
  int fd = -1;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
  // Wait until the whole answer is in the socket.
  int arrived = 0;
  constexpr int kBytes = kEntries * 256;
  for (int i = 0; i < 500 && arrived < kBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctl(fd, FIONREAD, &arrived), 0);
  }
  ASSERT_GT(arrived, kBytes) << "the answer did not arrive whole";

  int entries = 0;
  std::string last_dn;
  for (;;) {
    int type = next_message(ld, msgid, timeval{0, 0}, &last_dn);
    ASSERT_NE(type, 0) << "an empty poll after " << entries << " entries, with the rest already there";
    if (type != LDAP_RES_SEARCH_ENTRY) {
      EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
      break;
    }
    ++entries;
  }
  EXPECT_EQ(entries, kEntries);
  EXPECT_EQ(last_dn, "cn=299,dc=example");
  almanac_test::finish_handle(ld);
}

// A run of entries, then silence: a caller's time-out runs its full length
// (not the short while batching waits before it looks again). Then another
// run with a small answer to another request right behind it, and the end
// of the search on its own: each reaches the caller at once.
TEST(ReadBatching, TimeOutsAndSmallAnswersAfterALongRun) {
  constexpr int kEntries = 600;
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    static int64_t search_id = 0;
    static int compares = 0;
    if (m.op_tag == msg::kBindRequest) c.send(msg::bind_response(m.msgid, 0));
    if (m.op_tag == msg::kSearchRequest) {
      search_id = m.msgid;
      compares = 0;
      c.send(entry_run(m.msgid, kEntries, 300));
    }
    if (m.op_tag == msg::kCompareRequest && ++compares == 1) {
      Bytes run = entry_run(search_id, kEntries, 300);
      Bytes answer = msg::response(msg::kCompareResponse, m.msgid, LDAP_COMPARE_TRUE);
      run.insert(run.end(), answer.begin(), answer.end());
      c.send(run);
    } else if (m.op_tag == msg::kCompareRequest) {
      c.send(msg::search_done(search_id, 0));
    }
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = almanac_test::v3_handle(fake.port());
  int msgid = start_search(ld);
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(next_message(ld, msgid, timeval{10, 0}), LDAP_RES_SEARCH_ENTRY) << "entry " << i;
  }

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next_message(ld, msgid, timeval{0, 300000}), 0);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_TIMEOUT);
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 5.0);

  berval value{6, const_cast<char*>("person")};
  auto compare = [&]() {
    int id = -1;
    EXPECT_EQ(ldap_compare_ext(ld, "cn=0,dc=example", "objectClass", &value, nullptr, nullptr, &id),
              LDAP_SUCCESS);
    return id;
  };
  int compare_id = compare();
  LDAPMessage* m = nullptr;
  timeval tv{10, 0};
  EXPECT_EQ(ldap_result(ld, compare_id, kOne, &tv, &m), LDAP_RES_COMPARE);
  ldap_msgfree(m);
  std::string dn;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(next_message(ld, msgid, timeval{10, 0}, &dn), LDAP_RES_SEARCH_ENTRY) << "entry " << i;
  }
  EXPECT_EQ(dn, "cn=599,dc=example");
  compare();
  EXPECT_EQ(next_message(ld, msgid, timeval{10, 0}), LDAP_RES_SEARCH_RESULT);
  almanac_test::finish_handle(ld);
}

// An application that reads the descriptor may wait on the socket itself
// before it calls ldap_result: a small message behind a long run must wake
// it as it would have without batching.
TEST(ReadBatching, AnApplicationPollingTheDescriptorIsWokenBySmallMessages) {
  constexpr int kEntries = 600;
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    static int64_t search_id = 0;
    if (m.op_tag == msg::kSearchRequest) {
      search_id = m.msgid;
      c.send(entry_run(m.msgid, kEntries, 300));
    }
    if (m.op_tag == msg::kCompareRequest) c.send(msg::search_done(search_id, 0));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = almanac_test::v3_handle(fake.port());
  int msgid = start_search(ld);
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(next_message(ld, msgid, timeval{10, 0}), LDAP_RES_SEARCH_ENTRY) << "entry " << i;
  }
  int fd = -1;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
  berval value{6, const_cast<char*>("person")};
  int compare_id = -1;
  ASSERT_EQ(ldap_compare_ext(ld, "cn=0,dc=example", "objectClass", &value, nullptr, nullptr, &compare_id),
            LDAP_SUCCESS);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the end of the search did not wake a poll on the descriptor";
  EXPECT_EQ(next_message(ld, msgid, timeval{0, 0}), LDAP_RES_SEARCH_RESULT);
  almanac_test::finish_handle(ld);
}

#ifdef ALMANAC_SANITIZED
constexpr long kStride = 7;
#else
constexpr long kStride = 1;
#endif

// Allocation n of a whole search that is batched part of the way fails,
// for every n (every 7th in sanitizer builds): the search either completes
// with every entry or ends in a local error, and nothing is left behind.
// (A read-ahead buffer that cannot grow only leaves the connection
// unbatched.)
TEST(ReadBatching, EveryAllocationFailureDuringABatchedSearchEndsCleanly) {
  constexpr int kEntries = 300;
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const msg::MessageView& m) {
    if (m.op_tag != msg::kSearchRequest) return FakeServer::agree(c, m);
    Bytes all = entry_run(m.msgid, kEntries, 256);
    Bytes done = msg::search_done(m.msgid, 0);
    all.insert(all.end(), done.begin(), done.end());
    c.send(all);
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  using almanac_test::AllocFault;
  long completed = 0;
  for (long n = 1;; n += kStride) {
    long before = AllocFault::live_blocks();
    AllocFault::fail_at(n);
    LDAP* ld = ldap_init("127.0.0.1", fake.port());
    if (ld != nullptr) {
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      LDAPMessage* res = nullptr;
      // Bounded: a search that never completes fails here, not in CTest's
      // time-out.
      struct timeval limit = {20, 0};
      int rc = ldap_search_ext_s(ld, "dc=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                 nullptr, nullptr, &limit, 0, &res);
      if (rc == LDAP_TIMEOUT) {
        ADD_FAILURE() << "failing allocation " << n << ": the search never completed";
        ldap_msgfree(res);
        ldap_unbind(ld);
        AllocFault::disable();
        break;
      }
      if (rc == LDAP_SUCCESS) {
        EXPECT_EQ(ldap_count_entries(ld, res), kEntries) << "failing allocation " << n;
        ++completed;
      } else {
        EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_SERVER_DOWN || rc == LDAP_DECODING_ERROR ||
                    rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR || rc == LDAP_ENCODING_ERROR)
            << "failing allocation " << n << ": " << rc;
      }
      ldap_msgfree(res);
      ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
      ldap_unbind(ld);
    }
    bool fired = AllocFault::fired();
    AllocFault::disable();
    almanac_test::alloc_sweep_check_leak(n, before, AllocFault::live_blocks());
    if (!fired) break;
  }
  almanac_test::remove_hooks();
  EXPECT_GT(completed, 0);
}

}  // namespace
