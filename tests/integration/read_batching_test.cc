// Long runs of entries: once a connection has delivered many entries in a
// row the engine reads it in batches. Whatever arrives after such a run
// (the end of the search, an answer to another request, nothing at all)
// must reach the caller exactly as without batching: a zero time-out still
// sees every byte that has arrived, a longer one is honoured in full, and a
// small answer behind the run is not held back.

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ldap.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/handles.h"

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
    size_t pad = size;
    Bytes e;
    do {
      e = msg::search_entry(msgid, dn, {{"description", {std::string(--pad, 'x')}}});
    } while (e.size() > size && pad > 0);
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

}  // namespace
