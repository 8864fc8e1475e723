// The memory cache against a scripted server: searches answered from a
// shared cache on another handle, the search key's text, the full-key
// comparison on a hit, identities that must not share answers, expiry,
// the size limit with its eviction order, flushing by DN and scope,
// abandon and detach, duplicates in flight, and allocation failures.
#include "cache/memcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <string>
#include <vector>

#include "engine/message.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/hook_install.h"

namespace {

using almanac::CacheKey;
using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace wire = almanac_test::ldap;

// The scripted directory: every entry has a cn and a mail; "cn=big,o=x"
// carries a value of 20000 bytes.
const std::vector<std::string> kDirectory = {"o=x",        "cn=a,o=x", "cn=b,o=x",
                                             "cn=big,o=x", "o=y",      "cn=c,o=y"};

// False when tail is longer than s, so the compare never starts before the beginning.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Decides which DNs the fake server returns. Base scope matches only base itself, one-level only a
// DN with exactly one more RDN, and subtree anything at or under base. Example: cn=a,o=x at base
// o=x with one-level ends in ",o=x", and the remaining "cn=a" has no comma, so it matches.
bool in_scope(const std::string& dn, const std::string& base, int64_t scope) {
  if (dn == base) return scope != LDAP_SCOPE_ONELEVEL;
  if (scope == LDAP_SCOPE_BASE || !ends_with(dn, "," + base)) return false;
  if (scope == LDAP_SCOPE_SUBTREE) return true;
  return dn.substr(0, dn.size() - base.size() - 1).find(',') == std::string::npos;
}

// For a search, sends each directory entry in scope, then done with code 0. cn is the character
// after "cn=", and mail is dn + "@example", or 20000 'm' bytes for cn=big,o=x. A subtree search at
// o=x gets 4 entries: o=x, cn=a, cn=b and cn=big.
void answer(FakeConnection& c, const wire::MessageView& m) {
  wire::SearchView s;
  if (m.op_tag != wire::kSearchRequest || !wire::parse_search(m, &s)) {
    FakeServer::agree(c, m);
    return;
  }
  for (const std::string& dn : kDirectory) {
    if (!in_scope(dn, s.base, s.scope)) continue;
    std::string mail = dn == "cn=big,o=x" ? std::string(20000, 'm') : dn + "@example";
    c.send(wire::search_entry(m.msgid, dn, {{"cn", {dn.substr(3, 1)}}, {"mail", {mail}}}));
  }
  c.send(wire::search_done(m.msgid, 0));
}

// Fake time that the cache reads through set_cache_clock; tests move time by assigning g_now.
uint32_t g_now = 1000;
uint32_t test_clock() { return g_now; }

class Memcache : public ::testing::Test {
 protected:
  // The clock is reset to 1000 before each test and detached again in TearDown.
  void SetUp() override {
    ASSERT_TRUE(fake_.start()) << fake_.error();
    g_now = 1000;
    almanac::set_cache_clock(test_clock);
  }
  void TearDown() override {
    // Handles are unbound before the cache they use is destroyed.
    for (LDAP* ld : handles_) ldap_unbind(ld);
    ldap_memcache_destroy(cache_);
    almanac::set_cache_clock(nullptr);
  }
  // A ttl and size of 0 are the defaults. The cache is kept in cache_ so that TearDown destroys
  // it.
  LDAPMemoryCache* make_cache(uint32_t ttl = 0, uint32_t size = 0, char** base_dns = nullptr) {
    EXPECT_EQ(ldap_memcache_init(ttl, size, base_dns, nullptr, &cache_), LDAP_SUCCESS);
    return cache_;
  }
  LDAP* handle() {
    LDAP* ld = ldap_init("127.0.0.1", fake_.port());
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // A handle made before make_cache stays without a cache.
    if (cache_ != nullptr) {
      EXPECT_EQ(ldap_memcache_set(ld, cache_), LDAP_SUCCESS);
    }
    handles_.push_back(ld);
    return ld;
  }
  // Runs a search to the end; the DNs found, in order. *cached tells
  // whether every message came from the cache.
  std::vector<std::string> search(LDAP* ld, const char* base, int scope = LDAP_SCOPE_SUBTREE,
                                  bool* cached = nullptr, int* code = nullptr) {
    LDAPMessage* res = nullptr;
    struct timeval limit = {10, 0};
    int rc = ldap_search_ext_s(ld, base, scope, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                               &limit, 0, &res);
    if (code != nullptr) *code = rc;
    std::vector<std::string> dns;
    // all_cached starts false for a null result, so a failed search never counts as cached. Every
    // message in the chain must be marked from_cache.
    bool all_cached = res != nullptr;
    for (LDAPMessage* m = res; m != nullptr; m = m->chain)
      all_cached = all_cached && m->from_cache != 0;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      dns.push_back(dn != nullptr ? dn : "?");
      ldap_memfree(dn);
    }
    ldap_msgfree(res);
    if (cached != nullptr) *cached = all_cached;
    return dns;
  }
  // Whether a search is answered without reaching the server.
  bool served(LDAP* ld, const char* base, int scope = LDAP_SCOPE_SUBTREE) {
    // Requests other handles sent just before (a search, an abandon) may
    // still be on their way to the server: count from when it is quiet.
    size_t before = fake_.request_count();
    // Waits in steps of 20 ms, at most 25 times, until the request count stops changing.
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      size_t now = fake_.request_count();
      if (now == before) break;
      before = now;
    }
    bool cached = false;
    std::vector<std::string> dns = search(ld, base, scope, &cached);
    // quiet and cached must agree: an answer sent without a request must carry from_cache, and one
    // from the server must not. A mismatch fails here, naming the base.
    bool quiet = fake_.request_count() == before;
    EXPECT_EQ(quiet, cached) << base;
    return quiet && cached;
  }
  size_t pending_records() {
    // Counts the records still waiting for their search to finish.
    size_t n = 0;
    for (almanac::CacheRecord* r = cache_->pending_list.head; r != nullptr; r = r->pending.next)
      ++n;
    return n;
  }

  FakeServer fake_{FakeServer::per_request(answer)};
  LDAPMemoryCache* cache_ = nullptr;
  std::vector<LDAP*> handles_;
};

// Each size limit is paired with its expected bucket count, and a failure reports the limit.
TEST(MemcacheStore, BucketCountFollowsTheSizeLimit) {
  struct {
    uint32_t limit;
    uint32_t buckets;
  } cases[] = {{0, 59}, {65536, 29}, {1000000, 443}, {1000, 1}};
  for (const auto& c : cases) EXPECT_EQ(almanac::cache_bucket_count(c.limit), c.buckets) << c.limit;
}

TEST(MemcacheStore, ArgumentsAndLimitsOfTheExportedCalls) {
  EXPECT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  // 0x1 is only a sentinel that is never dereferenced; the checks show the failed init writes
  // nullptr over it.
  LDAPMemoryCache* cache = reinterpret_cast<LDAPMemoryCache*>(0x1);
  // The fixed charge of a cache with one bucket per table is 200 bytes.
  EXPECT_EQ(ldap_memcache_init(0, 100, nullptr, nullptr, &cache), LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(cache, nullptr);
  // A limit of exactly 200 bytes is enough for the cache itself.
  EXPECT_EQ(ldap_memcache_init(0, 200, nullptr, nullptr, &cache), LDAP_SUCCESS);
  LDAP* ld = ldap_init("127.0.0.1", 389);
  // No room for the handle's 16 bytes: it stays without a cache.
  EXPECT_EQ(ldap_memcache_set(ld, cache), LDAP_SIZELIMIT_EXCEEDED);
  LDAPMemoryCache* got = reinterpret_cast<LDAPMemoryCache*>(0x1);
  EXPECT_EQ(ldap_memcache_get(ld, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(ldap_memcache_set(nullptr, cache), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_memcache_get(nullptr, &got), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_memcache_get(ld, nullptr), LDAP_PARAM_ERROR);
  ldap_memcache_destroy(cache);

  char base[] = "o=x";
  char* base_dns[] = {base, nullptr};
  // With base DNs and no size limit the handle attaches, and get returns that same cache.
  ASSERT_EQ(ldap_memcache_init(0, 0, base_dns, nullptr, &cache), LDAP_SUCCESS);
  EXPECT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  EXPECT_EQ(ldap_memcache_get(ld, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, cache);
  // The flush, update and destroy calls are given null and must simply return.
  ldap_memcache_flush(nullptr, nullptr, 0);
  ldap_memcache_update(nullptr);
  ldap_memcache_destroy(nullptr);
  // Destroying detaches the handle.
  ldap_memcache_destroy(cache);
  EXPECT_EQ(ldap_memcache_get(ld, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, nullptr);
  ldap_unbind(ld);
}

// The reference CRC-32/BZIP2, bit by bit.
uint32_t reference_crc(const std::string& bytes) {
  // Starts from all ones and feeds each byte into the top of the register, most significant bit
  // first, with polynomial 0x04c11db7. The result is inverted at the end.
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return ~crc;
}

struct KeyHandle {
  // Each KeyHandle owns its own cache and handle, so keys built for other hosts and ports stay
  // apart.
  KeyHandle(const char* host, int port, char** base_dns = nullptr) {
    EXPECT_EQ(ldap_memcache_init(0, 0, base_dns, nullptr, &cache), LDAP_SUCCESS);
    ld = ldap_init(host, port);
    EXPECT_EQ(ldap_memcache_set(ld, cache), LDAP_SUCCESS);
  }
  ~KeyHandle() {
    ldap_unbind(ld);
    ldap_memcache_destroy(cache);
  }
  // The key text (with its closing zero byte), or the hook's code.
  std::string text(const char* base, int scope, const char* filter, char** attrs, int attrsonly = 0,
                   LDAPControl** sctrls = nullptr, int* code = nullptr) {
    // cache_search_key fills text, length and crc. The CRC is checked over the same bytes text
    // returns, including the closing zero. On an error the text is "" and the code goes to *code.
    CacheKey key{};
    int rc =
        almanac::cache_search_key(ld, base, scope, filter, attrs, attrsonly, sctrls, nullptr, &key);
    if (code != nullptr) *code = rc;
    std::string out = rc == LDAP_SUCCESS ? std::string(key.text, key.length) : "";
    if (rc == LDAP_SUCCESS) {
      EXPECT_EQ(key.crc, reference_crc(out));
    }
    almanac::free_cache_key(&key);
    return out;
  }
  LDAPMemoryCache* cache = nullptr;
  LDAP* ld = nullptr;
};

TEST(MemcacheKey, TextOfTheWorkedExample) {
  KeyHandle h("ldap", 389);
  char mail[] = "mail";
  char cn[] = "cn";
  char* attrs[] = {mail, cn, nullptr};
  // The expected fields, each upper-cased and ended by a newline, are: base, host, filter, port,
  // scope, attrsonly, an empty field, then the attributes in sorted order. That is 36 characters
  // plus the closing zero byte.
  std::string text = h.text("o=Org", 2, "(cn=x)", attrs);
  EXPECT_EQ(text, std::string("\nO=ORG\nLDAP\n(CN=X)\n389\n2\n0\n\nCN\nMAIL\n", 36) +
                      std::string(1, '\0'));
  // The caller's array comes back sorted.
  EXPECT_STREQ(attrs[0], "cn");
  EXPECT_STREQ(attrs[1], "mail");
}

TEST(MemcacheKey, WhatChangesTheKeyAndWhatDoesNot) {
  KeyHandle h("ldap", 389);
  char a1[] = "Mail", a2[] = "cn", b1[] = "CN", b2[] = "mail";
  char* attrs_a[] = {a1, a2, nullptr};
  char* attrs_b[] = {b1, b2, nullptr};
  char* empty[] = {nullptr};
  // The case and order of attribute names do not change the key, but a null list and an empty list
  // give different keys.
  EXPECT_EQ(h.text("o=x", 2, "(cn=x)", attrs_a), h.text("o=x", 2, "(cn=x)", attrs_b));
  EXPECT_NE(h.text("o=x", 2, "(cn=x)", nullptr), h.text("o=x", 2, "(cn=x)", empty));
  // Case, leading whitespace and whitespace after a comma are dropped from the base. A space
  // before a comma is kept and changes the key.
  EXPECT_EQ(h.text("CN=A, O=X", 2, "(CN=X)", nullptr), h.text("cn=a,o=x", 2, "(cn=x)", nullptr));
  EXPECT_EQ(h.text(" \tcn=a,\n o=x", 2, "(cn=x)", nullptr),
            h.text("cn=a,o=x", 2, "(cn=x)", nullptr));
  EXPECT_NE(h.text("cn=a ,o=x", 2, "(cn=x)", nullptr), h.text("cn=a,o=x", 2, "(cn=x)", nullptr));
  EXPECT_NE(h.text("o=x", 1, "(cn=x)", nullptr), h.text("o=x", 2, "(cn=x)", nullptr));
  EXPECT_NE(h.text("o=x", 2, "(cn=x)", nullptr, 1), h.text("o=x", 2, "(cn=x)", nullptr, 0));
  // Control OIDs are not upper-cased, so two that differ only in case give different keys.
  char oid_a[] = "1.2.3.a", oid_b[] = "1.2.3.A";
  LDAPControl ca = {oid_a, {0, nullptr}, 0};
  LDAPControl cb = {oid_b, {0, nullptr}, 0};
  LDAPControl* list_a[] = {&ca, nullptr};
  LDAPControl* list_b[] = {&cb, nullptr};
  EXPECT_NE(h.text("o=x", 2, "(cn=x)", nullptr, 0, list_a),
            h.text("o=x", 2, "(cn=x)", nullptr, 0, list_b));
  // The handle's own server controls go with a search that has none.
  std::string plain = h.text("o=x", 2, "(cn=x)", nullptr);
  ASSERT_EQ(ldap_set_option(h.ld, LDAP_OPT_SERVER_CONTROLS, list_a), 0);
  // Once the handle has its own controls, a search that passes none matches one that passes the
  // same list.
  EXPECT_EQ(h.text("o=x", 2, "(cn=x)", nullptr), h.text("o=x", 2, "(cn=x)", nullptr, 0, list_a));
  EXPECT_NE(h.text("o=x", 2, "(cn=x)", nullptr), plain);
  // Both host and port are part of the key.
  KeyHandle other_port("ldap", 390);
  KeyHandle other_host("ldap2", 389);
  EXPECT_NE(other_port.text("o=x", 2, "(cn=x)", nullptr), h.text("o=x", 2, "(cn=x)", nullptr));
  EXPECT_NE(other_host.text("o=x", 2, "(cn=x)", nullptr), h.text("o=x", 2, "(cn=x)", nullptr));
}

TEST(MemcacheKey, BaseDnsDecideWhatIsCached) {
  // The base DN is given in a different case from the searches checked against it.
  char base[] = "o=X";
  char* base_dns[] = {base, nullptr};
  KeyHandle h("ldap", 389, base_dns);
  struct {
    const char* search_base;
    int code;
  } cases[] = {
      {"o=x", 0}, {"cn=a,o=x", 0}, {"o=y", LDAP_OPERATIONS_ERROR}, {"", LDAP_OPERATIONS_ERROR}};
  // Bases at or under o=x get a key (code 0). o=y and the empty base fall outside it and get
  // LDAP_OPERATIONS_ERROR.
  for (const auto& c : cases) {
    int code = -1;
    (void)h.text(c.search_base, 2, "(cn=x)", nullptr, 0, nullptr, &code);
    EXPECT_EQ(code, c.code) << c.search_base;
  }
  LDAP* bare = ldap_init("ldap", 389);
  CacheKey key{};
  // A handle without a cache gives LDAP_LOCAL_ERROR and a null handle gives LDAP_PARAM_ERROR.
  // Serving with ID -1 returns LDAP_PARAM_ERROR even on a cacheless handle, so the ID is checked
  // first.
  EXPECT_EQ(almanac::cache_search_key(bare, "o=x", 2, "(x=y)", nullptr, 0, nullptr, nullptr, &key),
            LDAP_LOCAL_ERROR);
  EXPECT_EQ(
      almanac::cache_search_key(nullptr, "o=x", 2, "(x=y)", nullptr, 0, nullptr, nullptr, &key),
      LDAP_PARAM_ERROR);
  EXPECT_EQ(almanac::cache_serve_search(bare, 1, key), LDAP_LOCAL_ERROR);
  EXPECT_EQ(almanac::cache_serve_search(bare, -1, key), LDAP_PARAM_ERROR);
  EXPECT_EQ(almanac::cache_forget_request(bare, 1), LDAP_LOCAL_ERROR);
  ldap_unbind(bare);
}

TEST_F(Memcache, SecondHandleIsAnsweredFromTheCacheByteForByte) {
  make_cache();
  LDAP* a = handle();
  LDAP* b = handle();
  LDAPMessage* first = nullptr;
  // The first search reaches the server and is stored when its result completes.
  ASSERT_EQ(ldap_search_s(a, "o=x", 2, nullptr, nullptr, 0, &first), LDAP_SUCCESS);
  size_t sent = fake_.request_count();
  LDAPMessage* second = nullptr;
  int msgid = ldap_search(b, "o=x", 2, nullptr, nullptr, 0);
  ASSERT_GT(msgid, 0);
  struct timeval zero = {0, 0};
  // A zero timeout is enough for b: its whole answer is already queued when ldap_search returns,
  // and the request count does not change.
  ASSERT_EQ(ldap_result(b, msgid, 1, &zero, &second), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(fake_.request_count(), sent);
  const LDAPMessage* x = first;
  const LDAPMessage* y = second;
  // Each cached message matches the original byte for byte from the reader position on, but
  // carries b's message ID and from_cache 1. Both chains must end together.
  for (; x != nullptr && y != nullptr; x = x->chain, y = y->chain) {
    EXPECT_EQ(y->msgid, msgid);
    EXPECT_EQ(y->from_cache, 1);
    EXPECT_EQ(x->from_cache, 0);
    EXPECT_EQ(x->msgtype, y->msgtype);
    BerElement rx = almanac::message_reader(x);
    BerElement ry = almanac::message_reader(y);
    ASSERT_EQ(rx.end - rx.position, ry.end - ry.position);
    EXPECT_EQ(std::memcmp(rx.position, ry.position, rx.end - rx.position), 0);
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
  EXPECT_EQ(ldap_count_entries(b, second), 4);
  ldap_msgfree(first);
  ldap_msgfree(second);
  // Served answers are not stored again, and a search the handle has not
  // made before still reaches the server.
  EXPECT_TRUE(served(a, "o=x"));
  // b has never searched o=y, so the search reaches the server. Its stored answer then lets a be
  // served o=y next.
  EXPECT_FALSE(served(b, "o=y"));
  EXPECT_TRUE(served(a, "o=y"));
}

// Builds the final message of a search, as the result reader would hand it.
LDAPMessage* done_message(int msgid) {
  // The done message's bytes are wrapped in a BerElement. scanf reads the opening sequence and the
  // message ID before the element is handed to new_compact_message.
  almanac_test::Bytes bytes = wire::search_done(msgid, 0);
  struct berval bv = {static_cast<ber_len_t>(bytes.size()),
                      reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data()))};
  BerElement* ber = ber_init(&bv);
  ber_int_t id = 0;
  EXPECT_NE(ber_scanf(ber, "{i", &id), LBER_ERROR);
  LDAPMessage* m = almanac::new_compact_message(msgid, LDAP_RES_SEARCH_RESULT, ber);
  ber_free(ber, 1);
  return m;
}

TEST_F(Memcache, KeysWithTheSameCrcButAnotherTextAreDifferentSearches) {
  make_cache();
  LDAP* ld = handle();
  char text_a[] = "A", text_b[] = "B";
  // Builds a key with CRC 0x1234 and length 1. Its text is one letter plus the zero byte, copied
  // into memory from ldap_x_malloc.
  auto key = [](char* text) {
    CacheKey k{0x1234u, 1, static_cast<char*>(ldap_x_malloc(2))};
    std::memcpy(k.text, text, 2);
    return k;
  };
  CacheKey a = key(text_a);
  CacheKey b = key(text_b);
  // Registering ID 1 with key a and collecting the done message stores a completed answer, with no
  // entries, under text "A".
  ASSERT_EQ(almanac::cache_register_search(ld, 1, &a, "o=x"), LDAP_SUCCESS);
  LDAPMessage* done = done_message(1);
  ASSERT_EQ(almanac::cache_collect_results(ld, 1, 1, done), LDAP_SUCCESS);
  CacheKey probe = key(text_b);
  EXPECT_EQ(almanac::cache_serve_search(ld, 7, probe), LDAP_NO_SUCH_OBJECT)
      << "a CRC alone is no hit";
  // The second text is stored beside the first, not refused as a duplicate.
  ASSERT_EQ(almanac::cache_register_search(ld, 2, &b, "o=x"), LDAP_SUCCESS);
  EXPECT_EQ(almanac::cache_collect_results(ld, 2, 1, done), LDAP_SUCCESS);
  // 8 is a new message ID for the served answer; ldap_result with a zero timeout finds it already
  // queued.
  EXPECT_EQ(almanac::cache_serve_search(ld, 8, probe), LDAP_SUCCESS);
  almanac::free_cache_key(&probe);
  ldap_msgfree(done);
  LDAPMessage* res = nullptr;
  struct timeval zero = {0, 0};
  ASSERT_EQ(ldap_result(ld, 8, 1, &zero, &res), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(res);
}

TEST_F(Memcache, IdentitiesThatAreNotAnonymousNeverShareWithAnonymous) {
  make_cache();
  LDAP* anonymous = handle();
  // The anonymous handle first stores its subtree answer for o=x.
  ASSERT_EQ(search(anonymous, "o=x").size(), 4u);

  // A simple bind: its own answers.
  LDAP* simple = handle();
  ASSERT_EQ(ldap_simple_bind_s(simple, "cn=u,o=x", "pw"), LDAP_SUCCESS);
  // The simply bound handle misses the anonymous answer and goes to the server. After that it is
  // served its own stored answer.
  EXPECT_FALSE(served(simple, "o=x"));
  EXPECT_TRUE(served(simple, "o=x"));

  // SASL binds leave the bound DN "" as for an anonymous connection: such
  // searches are neither answered from nor stored for anonymous handles.
  LDAP* sasl = handle();
  struct berval creds = {0, nullptr};
  ASSERT_EQ(ldap_sasl_bind_s(sasl, "", "EXTERNAL", &creds, nullptr, nullptr, nullptr),
            LDAP_SUCCESS);
  EXPECT_FALSE(served(sasl, "o=x"));
  EXPECT_FALSE(served(sasl, "o=y"));
  EXPECT_FALSE(served(anonymous, "o=y")) << "a SASL handle's answer was served to an anonymous one";

  // So is a handle whose bind is still under way.
  LDAP* binding = handle();
  // A positive ID only means the bind request went out. No result is read, so the bind stays under
  // way.
  ASSERT_GT(ldap_simple_bind(binding, "cn=v,o=x", "pw"), 0);
  EXPECT_FALSE(served(binding, "o=x"));
  // An anonymous handle is still served what was stored for anonymous.
  EXPECT_TRUE(served(handle(), "o=x"));
}

TEST_F(Memcache, RecordsExpireAtTheirTimeToLive) {
  // Time to live is 100 and the clock starts at 1000, so a record completed at 1000 is served up
  // to 1099.
  make_cache(100);
  LDAP* ld = handle();
  search(ld, "o=x");
  g_now = 1099;
  EXPECT_TRUE(served(ld, "o=x"));
  g_now = 1100;
  EXPECT_FALSE(served(ld, "o=x")) << "an age equal to the time to live has expired";

  // Completed at 2000, 2100 and 2150; at 2120 only the oldest has expired,
  // and the walk stops at the first fresh record.
  for (auto [t, base] : {std::pair{2000u, "cn=a,o=x"}, {2100u, "cn=b,o=x"}, {2150u, "o=y"}}) {
    g_now = t;
    search(ld, base);
  }
  g_now = 2120;
  // update removes expired records. At 2120 the record from 2000 is 120 old and goes, while the
  // one from 2100 is only 20 old.
  ldap_memcache_update(cache_);
  g_now = 2150;
  // At 2150, cn=b,o=x is 50 old and o=y is 0 old, both under 100.
  EXPECT_FALSE(served(ld, "cn=a,o=x"));
  EXPECT_TRUE(served(ld, "cn=b,o=x"));
  EXPECT_TRUE(served(ld, "o=y"));
}

TEST(MemcacheExpiry, ZeroTimeToLiveNeverExpires) {
  LDAPMemoryCache* cache = nullptr;
  ASSERT_EQ(ldap_memcache_init(0, 0, nullptr, nullptr, &cache), LDAP_SUCCESS);
  // With a time to live of 0, a record completed at time 1 still counts as fresh.
  almanac::CacheRecord r{};
  r.completion_time = 1;
  EXPECT_FALSE(almanac::record_expired(cache, &r));
  ldap_memcache_destroy(cache);
}

TEST_F(Memcache, SizeLimitEvictsTheLeastRecentlyUsedFirst) {
  // Room for three one-entry answers (about 3,300 bytes each), not four.
  make_cache(0, 11500);
  LDAP* ld = handle();
  // Three one-entry answers fill the cache. Serving cn=a,o=x moves it to the most recently used
  // end, so storing the fourth evicts cn=b,o=x, now the least recently used.
  search(ld, "cn=a,o=x");
  search(ld, "cn=b,o=x");
  search(ld, "cn=c,o=y");
  EXPECT_TRUE(served(ld, "cn=a,o=x"));  // now the most recently used
  search(ld, "o=y", LDAP_SCOPE_BASE);   // evicts cn=b,o=x
  EXPECT_TRUE(served(ld, "cn=a,o=x"));
  EXPECT_TRUE(served(ld, "cn=c,o=y"));
  EXPECT_TRUE(served(ld, "o=y", LDAP_SCOPE_BASE));
  EXPECT_FALSE(served(ld, "cn=b,o=x"));
  // An answer larger than the whole cache is not stored; the search still
  // succeeds.
  int code = -1;
  // The 20000-byte mail value makes this answer larger than the whole 11500-byte limit.
  EXPECT_EQ(search(ld, "cn=big,o=x", LDAP_SCOPE_BASE, nullptr, &code).size(), 1u);
  EXPECT_EQ(code, LDAP_SUCCESS);
  EXPECT_FALSE(served(ld, "cn=big,o=x", LDAP_SCOPE_BASE));
  // The record begun for the refused big answer is not left on the pending list.
  EXPECT_EQ(pending_records(), 0u);
}

TEST_F(Memcache, FlushByDnFollowsTheScope) {
  // Each row gives a DN and scope to flush, then whether the o=x subtree answer, the o=x base
  // answer and the cn=a,o=x base answer are still served. A record goes when any of its entries
  // falls in the flushed scope. Flushing o=x one-level drops the subtree answer (it holds
  // cn=a,o=x) and the cn=a answer, but keeps the base answer, whose only entry is o=x.
  struct {
    const char* dn;
    int scope;
    bool subtree_left, base_left, cn_a_left;
  } cases[] = {
      {"o=x", LDAP_SCOPE_ONELEVEL, false, true, false},
      {"o=x", LDAP_SCOPE_BASE, false, false, true},
      {"o=x", LDAP_SCOPE_SUBTREE, false, false, false},
      {"cn=b,o=x", LDAP_SCOPE_BASE, false, true, true},
      {"o=y", LDAP_SCOPE_SUBTREE, true, true, true},
  };
  make_cache();
  LDAP* ld = handle();
  for (const auto& c : cases) {
    // The whole cache is emptied first so that each row starts from the same four stored answers;
    // served() stores again whatever it fetches.
    ldap_memcache_flush(cache_, nullptr, 0);
    search(ld, "o=x");                   // o=x and everything under it
    search(ld, "o=x", LDAP_SCOPE_BASE);  // o=x alone
    search(ld, "cn=a,o=x", LDAP_SCOPE_BASE);
    // cn=none,o=x has no entries, so its stored answer is only a done message.
    search(ld, "cn=none,o=x");  // found nothing
    std::string dn = c.dn;
    ldap_memcache_flush(cache_, dn.data(), c.scope);
    EXPECT_EQ(served(ld, "o=x"), c.subtree_left) << c.dn << " " << c.scope;
    EXPECT_EQ(served(ld, "o=x", LDAP_SCOPE_BASE), c.base_left) << c.dn << " " << c.scope;
    EXPECT_EQ(served(ld, "cn=a,o=x", LDAP_SCOPE_BASE), c.cn_a_left) << c.dn << " " << c.scope;
    EXPECT_TRUE(served(ld, "cn=none,o=x")) << "a record without entries survives a flush by DN";
  }
}

TEST_F(Memcache, FlushWithoutDnKeepsPendingRecords) {
  make_cache();
  LDAP* ld = handle();
  search(ld, "o=y");
  int msgid = ldap_search(ld, "o=x", 2, nullptr, nullptr, 0);
  ASSERT_GT(msgid, 0);
  // A flush without a DN removes the stored answers but keeps the pending search, which is stored
  // when its result comes in.
  ldap_memcache_flush(cache_, nullptr, 0);
  EXPECT_EQ(pending_records(), 1u);
  LDAPMessage* res = nullptr;
  struct timeval limit = {10, 0};
  ASSERT_EQ(ldap_result(ld, msgid, 1, &limit, &res), LDAP_RES_SEARCH_RESULT);
  ldap_msgfree(res);
  EXPECT_TRUE(served(ld, "o=x"));
  // o=y was stored before the flush and is gone.
  EXPECT_FALSE(served(ld, "o=y"));
}

TEST_F(Memcache, AbandonAndDetachDropPendingSearches) {
  make_cache();
  LDAP* a = handle();
  LDAP* b = handle();
  int msgid = ldap_search(a, "o=x", 2, nullptr, nullptr, 0);
  ASSERT_GT(msgid, 0);
  EXPECT_EQ(pending_records(), 1u);
  // msgid + 100 was never issued.
  EXPECT_EQ(ldap_abandon(a, msgid + 100), 0);
  EXPECT_EQ(pending_records(), 1u) << "abandoning an unknown ID changes nothing";
  EXPECT_EQ(ldap_abandon(a, msgid), 0);
  EXPECT_EQ(pending_records(), 0u);
  // With the pending record dropped, a's answer is never stored, so b goes to the server and
  // stores its own.
  EXPECT_FALSE(served(b, "o=x"));

  // A search in flight on a, an answer stored from b; detaching a drops the
  // first and keeps the second.
  ASSERT_GT(ldap_search(a, "o=y", 2, nullptr, nullptr, 0), 0);
  EXPECT_EQ(pending_records(), 1u);
  // Setting a null cache detaches a and drops its pending search.
  EXPECT_EQ(ldap_memcache_set(a, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(pending_records(), 0u);
  EXPECT_TRUE(served(b, "o=x"));
  EXPECT_FALSE(served(b, "o=y"));
  ldap_unbind(a);
  // a is the first handle in handles_; removing it keeps TearDown from unbinding it twice.
  handles_.erase(handles_.begin());
  // b's answer for o=y, stored by the previous served call, outlives a's unbind.
  EXPECT_TRUE(served(b, "o=y"));
}

TEST_F(Memcache, TwoIdenticalSearchesInFlightStoreTheFirstToComplete) {
  make_cache();
  LDAP* ld = handle();
  int first = ldap_search(ld, "o=x", 2, nullptr, nullptr, 0);
  int second = ldap_search(ld, "o=x", 2, nullptr, nullptr, 0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(pending_records(), 2u);
  // The second search is read first. Both finish with 4 entries, no record stays pending, and the
  // stored answer serves the next search.
  for (int id : {second, first}) {
    LDAPMessage* res = nullptr;
    struct timeval limit = {10, 0};
    ASSERT_EQ(ldap_result(ld, id, 1, &limit, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_entries(ld, res), 4);
    ldap_msgfree(res);
  }
  EXPECT_EQ(pending_records(), 0u);
  EXPECT_TRUE(served(ld, "o=x"));
}

TEST_F(Memcache, EntriesCollectedOneAtATimeAreStored) {
  make_cache();
  LDAP* ld = handle();
  int msgid = ldap_search(ld, "o=x", 2, nullptr, nullptr, 0);
  int entries = 0;
  for (;;) {
    LDAPMessage* m = nullptr;
    struct timeval limit = {10, 0};
    // An all value of 0 returns one message per call: four entries, then the search result.
    int type = ldap_result(ld, msgid, 0, &limit, &m);
    ASSERT_GT(type, 0);
    ldap_msgfree(m);
    if (type == LDAP_RES_SEARCH_RESULT) break;
    ++entries;
  }
  EXPECT_EQ(entries, 4);
  EXPECT_TRUE(served(ld, "o=x"));
}

TEST_F(Memcache, EveryAllocationFailureLeavesTheSearchAnswered) {
  ASSERT_EQ(almanac_test::install_counting_hooks(), 0);
  // alloc_sweep runs the body and returns a count that must exceed 30. Each run accepts either
  // success or LDAP_NO_MEMORY from init and set.
  long points = almanac_test::alloc_sweep([&](long) {
    LDAPMemoryCache* cache = nullptr;
    int rc = ldap_memcache_init(0, 0, nullptr, nullptr, &cache);
    EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY) << rc;
    LDAP* a = ldap_init("127.0.0.1", fake_.port());
    LDAP* b = ldap_init("127.0.0.1", fake_.port());
    // The searches run only when the cache and both handles exist.
    if (cache != nullptr && a != nullptr && b != nullptr) {
      for (LDAP* ld : {a, b}) {
        int set = ldap_memcache_set(ld, cache);
        EXPECT_TRUE(set == LDAP_SUCCESS || set == LDAP_NO_MEMORY) << set;
      }
      // A miss on a (stored as it comes back), a hit on b.
      for (LDAP* ld : {a, b}) {
        LDAPMessage* res = nullptr;
        struct timeval limit = {10, 0};
        int code = ldap_search_st(ld, "o=x", 2, nullptr, nullptr, 0, &limit, &res);
        if (code == LDAP_SUCCESS) {
          EXPECT_EQ(ldap_count_entries(ld, res), 4);
        } else {
          // A failed allocation may surface as any of these codes. A search that succeeds must
          // still find all 4 entries, whether from the server or the cache.
          EXPECT_TRUE(code == LDAP_NO_MEMORY || code == LDAP_DECODING_ERROR ||
                      code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR ||
                      code == LDAP_ENCODING_ERROR)
              << code;
        }
        ldap_msgfree(res);
        // The handle's stored error is reset after each search.
        ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
      }
      char dn[] = "cn=a,o=x";
      // A subtree flush at cn=a,o=x drops the stored o=x answer, whose entries include cn=a,o=x.
      ldap_memcache_flush(cache, dn, LDAP_SCOPE_SUBTREE);
    }
    // The cache is destroyed while b is still attached. destroy is called even when init failed
    // and cache is null.
    if (a != nullptr) ldap_unbind(a);
    ldap_memcache_destroy(cache);
    if (b != nullptr) ldap_unbind(b);
  });
  // The counting hooks are removed once the sweep is done.
  almanac_test::remove_hooks();
  EXPECT_GT(points, 30);
}

}  // namespace
