// The SRV answer reader and the order of trial: sound answers become host
// lists in RFC 2782 order, and every broken or hostile answer is refused
// without reading outside the message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "discovery/domain_host_list.h"
#include "discovery/srv_answer.h"
#include "discovery/srv_order.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "unit/discovery/dns_message.h"

namespace {

using almanac::SrvAnswerStatus;
using almanac::SrvRecord;
using almanac_test::DnsMessage;

// The reader runs over the message bytes and the code comes back through rc. A null list becomes
// "", and the list is freed before returning.
std::string host_list_of(const DnsMessage& m, int* rc) {
  char* list = nullptr;
  *rc = almanac::host_list_from_srv_answer(m.bytes.data(), m.bytes.size(), &list);
  std::string s = list != nullptr ? list : "";
  ldap_memfree(list);
  return s;
}

// The records are added in the priority order 20, 10, 30 and come out sorted ascending as
// space-separated host:port entries. Weights play no part because each priority holds one record.
TEST(SrvAnswer, RecordsBecomeAHostListInPriorityOrder) {
  DnsMessage m(3);
  m.srv(20, 0, 3389, "late.example.com");
  m.srv(10, 5, 389, "first.example.com");
  m.srv(30, 0, 636, "last.example.com");
  int rc = -1;
  EXPECT_EQ(host_list_of(m, &rc), "first.example.com:389 late.example.com:3389 last.example.com:636");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST(SrvAnswer, CompressedTargetsAndOtherRecordsAreRead) {
  DnsMessage m(2);
  // A CNAME-like record of another type is skipped.
  m.u16(0xC00C);
  m.u16(5);
  m.u16(1);
  m.u32(60);
  // The data length of 2 covers the single name pointer that follows, which lets the reader step
  // over this type-5 record.
  m.u16(2);
  m.u16(0xC00C);
  // The target "ldap" followed by a pointer to "example.com" in the question
  // (offset 12 + 6 + 5 = 23).
  m.srv(0, 0, 389, std::vector<unsigned char>{4, 'l', 'd', 'a', 'p', 0xC0, 23});
  int rc = -1;
  EXPECT_EQ(host_list_of(m, &rc), "ldap.example.com:389");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

// Empty results are told apart by code: rcode 3, no answers, and only a root target are
// LDAP_UNAVAILABLE, while rcode 2 is LDAP_DECODING_ERROR.
TEST(SrvAnswer, AnswersWithoutServersAreToldApart) {
  struct Case {
    const char* what;
    DnsMessage message;
    int rc;
  };
  DnsMessage dot(1);
  dot.srv(0, 0, 0, "");  // "." : the service is not offered
  std::vector<Case> cases = {
      {"no such name", DnsMessage(0, 3), LDAP_UNAVAILABLE},
      {"no records", DnsMessage(0), LDAP_UNAVAILABLE},
      {"only the root target", dot, LDAP_UNAVAILABLE},
      {"server failure", DnsMessage(0, 2), LDAP_DECODING_ERROR},
  };
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(host_list_of(c.message, &rc), "") << c.what;
    EXPECT_EQ(rc, c.rc) << c.what;
  }
}

// Each answer here is refused as a whole.
TEST(SrvAnswer, HostileAnswersAreRefused) {
  std::vector<std::pair<std::string, DnsMessage>> cases;
  auto add = [&](const std::string& what, DnsMessage m) { cases.emplace_back(what, std::move(m)); };
  {
    // 5 labels of 63 bytes: 320 bytes on the wire.
    std::vector<unsigned char> target;
    for (int i = 0; i < 5; ++i) {
      target.push_back(63);
      target.insert(target.end(), 63, 'a');
    }
    target.push_back(0);
    DnsMessage m(1);
    m.srv(0, 0, 389, target);
    add("name over 255 bytes", m);
  }
  {
    // The same length reached through a pointer: the label run sits in
    // the data of a record of another type.
    std::vector<unsigned char> labels;
    for (int i = 0; i < 4; ++i) {
      labels.push_back(62);
      labels.insert(labels.end(), 62, 'b');  // 4 x 63 + 1 = 253 bytes
    }
    labels.push_back(0);
    DnsMessage n(2);
    n.u16(0xC00C);
    // A type-16 record carries the label run as its data, placing it inside the message where a
    // pointer can reach it. at is the offset where the run starts.
    n.u16(16);
    n.u16(1);
    n.u32(0);
    n.u16(static_cast<unsigned>(labels.size()));
    const size_t at = n.bytes.size();
    n.bytes.insert(n.bytes.end(), labels.begin(), labels.end());
    // "x.y.z" in front makes 259.
    std::vector<unsigned char> target = {1, 'x', 1, 'y', 1, 'z',
                                         static_cast<unsigned char>(0xC0 | (at >> 8)),
                                         static_cast<unsigned char>(at & 0xFF)};
    n.srv(0, 0, 389, target);
    add("name over 255 bytes through a pointer", n);
  }
  {
    DnsMessage m(1);
    m.srv(0, 0, 0, "ldap.example.com");
    add("port 0", m);
  }
  {
    // The target points at itself.
    DnsMessage m(1);
    // target_at is the size before srv, plus 12 bytes of owner, type, class, TTL and data length
    // (2+2+2+4+2), plus 6 of priority, weight and port. That is where the target begins, so the
    // pointer refers to itself.
    const size_t target_at = m.bytes.size() + 12 + 6;
    m.srv(0, 0, 389, std::vector<unsigned char>{static_cast<unsigned char>(0xC0 | (target_at >> 8)),
                                                static_cast<unsigned char>(target_at & 0xFF)});
    add("pointer to itself", m);
  }
  {
    // Two names pointing at each other: the second points forward.
    DnsMessage m(1);
    const size_t target_at = m.bytes.size() + 12 + 6;
    // The target is the label "a" followed by a pointer back to the target's own start, so
    // following the pointer returns to "a" each time.
    m.srv(0, 0, 389, std::vector<unsigned char>{1, 'a', static_cast<unsigned char>(0xC0 | (target_at >> 8)),
                                                static_cast<unsigned char>(target_at & 0xFF)});
    add("compression loop", m);
  }
  {
    DnsMessage m(1);
    // Offset 255 is past the end: the message has 12 header bytes, 28 of question and 20 of
    // answer, 60 in all.
    m.srv(0, 0, 389, std::vector<unsigned char>{0xC0, 0xFF});
    add("pointer past the end", m);
  }
  {
    DnsMessage m(1);
    // 0x41 has top bits 01, a label type that is neither a length (00) nor a pointer (11).
    m.srv(0, 0, 389, std::vector<unsigned char>{0x41, 'a', 0});
    add("reserved label type", m);
  }
  for (const char* bad : {"ldap host.example.com", "ldap:1.example.com"}) {
    DnsMessage m(1);
    // Each bad target is written as one raw label, so its space or colon reaches the reader.
    // Either would break the space-separated host:port list.
    std::vector<unsigned char> target = {static_cast<unsigned char>(std::strlen(bad))};
    target.insert(target.end(), bad, bad + std::strlen(bad));
    target.push_back(0);
    m.srv(0, 0, 389, target);
    add(std::string("target with a separator: ") + bad, m);
  }
  {
    DnsMessage m(1);
    m.srv(0, 0, 389, "ldap.example.com");
    // Cutting 3 bytes leaves the data length claiming more bytes than the message holds.
    m.bytes.resize(m.bytes.size() - 3);
    add("truncated record", m);
  }
  {
    DnsMessage m(1);
    std::vector<unsigned char> target = DnsMessage::encoded("ldap.example.com");
    // The extra zero byte makes the data length one byte longer than the encoded target.
    target.push_back(0);
    m.srv(0, 0, 389, target);
    add("record data longer than its target", m);
  }
  {
    DnsMessage m(4000);
    m.srv(0, 0, 389, "ldap.example.com");
    add("more answers than the message holds", m);
  }
  {
    DnsMessage m(1);
    // bytes[2] is the high byte of the flags; clearing its top bit clears QR, which marks the
    // message as a query.
    m.bytes[2] &= 0x7F;
    m.srv(0, 0, 389, "ldap.example.com");
    add("a question, not a response", m);
  }
  add("header only", DnsMessage(0));
  // 11 bytes is one short of the 12-byte header.
  cases.back().second.bytes.resize(11);
  for (const auto& [what, m] : cases) {
    int rc = -1;
    EXPECT_EQ(host_list_of(m, &rc), "") << what;
    EXPECT_EQ(rc, LDAP_DECODING_ERROR) << what;
  }
}

// Weights within a priority: over many draws each record comes first in
// proportion to its weight, a weight-0 record only when the draw is 0.
TEST(SrvOrder, WeightsDecideHowOftenARecordComesFirst) {
  // Records a, b and c share priority 1 with weights 10, 30 and 60; z has priority 0 and weight 0.
  SrvRecord base[4] = {};
  const struct {
    uint16_t priority, weight;
    const char* name;
  } spec[] = {{1, 10, "a"}, {1, 30, "b"}, {1, 60, "c"}, {0, 0, "z"}};
  for (int i = 0; i < 4; ++i) {
    base[i].priority = spec[i].priority;
    base[i].weight = spec[i].weight;
    base[i].port = 389;
    std::snprintf(base[i].target, sizeof base[i].target, "%s", spec[i].name);
  }
  std::mt19937 generator(7);
  // Draws are uniform over [0, bound] inclusive. The fixed seed 7 makes every run repeatable.
  auto random = [](uint32_t bound, void* g) -> uint32_t {
    return std::uniform_int_distribution<uint32_t>(0, bound)(*static_cast<std::mt19937*>(g));
  };
  std::map<std::string, int> first;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    SrvRecord r[4];
    std::copy(base, base + 4, r);
    ASSERT_TRUE(almanac::order_srv_records(r, 4, random, &generator));
    ASSERT_STREQ(r[0].target, "z");  // priority 0 always first
    ++first[r[1].target];
    // Every record exactly once.
    std::string all = std::string(r[1].target) + r[2].target + r[3].target;
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all, "abc");
  }
  // Draws 0..100: a takes 0..10 (0 picks the first record), b 11..40, c 41..100.
  EXPECT_NEAR(first["a"] / double(kDraws), 11 / 101.0, 0.02);
  EXPECT_NEAR(first["b"] / double(kDraws), 30 / 101.0, 0.02);
  EXPECT_NEAR(first["c"] / double(kDraws), 60 / 101.0, 0.02);
}

// With the draw always 0, the weight-0 "light" comes first; with the draw at its bound, "heavy"
// comes first and "light" second.
TEST(SrvOrder, ZeroWeightsComeFirstOnlyWhenTheDrawIsZero) {
  SrvRecord r[2] = {};
  r[0].weight = 5;
  std::snprintf(r[0].target, sizeof r[0].target, "heavy");
  r[1].weight = 0;
  std::snprintf(r[1].target, sizeof r[1].target, "light");
  auto zero = [](uint32_t, void*) -> uint32_t { return 0; };
  auto top = [](uint32_t bound, void*) -> uint32_t { return bound; };
  SrvRecord a[2] = {r[0], r[1]};
  ASSERT_TRUE(almanac::order_srv_records(a, 2, zero, nullptr));
  EXPECT_STREQ(a[0].target, "light");
  SrvRecord b[2] = {r[0], r[1]};
  ASSERT_TRUE(almanac::order_srv_records(b, 2, top, nullptr));
  EXPECT_STREQ(b[0].target, "heavy");
  EXPECT_STREQ(b[1].target, "light");
}

TEST(SrvAnswer, FailedAllocationsLeakNothing) {
  DnsMessage m(3);
  m.srv(1, 10, 389, "a.example.com");
  m.srv(1, 20, 389, "b.example.com");
  m.srv(0, 0, 636, "c.example.com");
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  // On every run the reader either succeeds with a list or fails with LDAP_NO_MEMORY and a null
  // list.
  almanac_test::alloc_sweep([&](long) {
    char* list = nullptr;
    int rc = almanac::host_list_from_srv_answer(m.bytes.data(), m.bytes.size(), &list);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY);
    EXPECT_EQ(rc == LDAP_SUCCESS, list != nullptr);
    ldap_memfree(list);
  });
  almanac_test::remove_hooks();
}

TEST(DomainHostList, BadArgumentsAreRefusedBeforeAnyLookup) {
  // list starts as a non-null sentinel, so the checks show that each refused call writes null to
  // it.
  char* list = reinterpret_cast<char*>(1);
  EXPECT_EQ(ldap_x_domain2hostlist("example.com", nullptr), LDAP_PARAM_ERROR);
  for (const char* bad : {static_cast<const char*>(nullptr), "", ".", "a..b", "ex ample.com",
                          "a/b", "example.com\n"}) {
    EXPECT_EQ(ldap_x_domain2hostlist(bad, &list), LDAP_PARAM_ERROR) << (bad ? bad : "(null)");
    EXPECT_EQ(list, nullptr);
  }
  std::string long_name(250, 'a');
  EXPECT_EQ(ldap_x_domain2hostlist(long_name.c_str(), &list), LDAP_PARAM_ERROR);
}

}  // namespace
