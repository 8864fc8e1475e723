// The bytes each update operation sends (checked on a scripted server that
// agrees to everything), the arguments refused before anything is sent,
// the version-2 rules of rename, the legacy cache hooks, and
// ldap_mods_free.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/memory.h"
#include "ldap.h"
#include "support/alloc_fault.h"
#include "support/ber_bytes.h"
#include "support/hook_install.h"
#include "support/fake_server.h"

namespace {

namespace wire = almanac_test::ber;
namespace msg = almanac_test::ldap;
using almanac_test::Bytes;

class UpdateRequestTest : public ::testing::Test {
 protected:
  // Each test starts its own fake server and a fresh handle aimed at it, so the server's record of
  // received requests holds only what this test sent.
  void SetUp() override {
    ASSERT_TRUE(fake_.start()) << fake_.error();
    ld_ = ldap_init(fake_.host().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
    int version = LDAP_VERSION3;
    // Version 3 is set explicitly so that rename may carry a new superior; only the version-2 test
    // lowers it afterwards.
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  void TearDown() override { ldap_unbind(ld_); }

  // The protocol op of the last request the server received.
  Bytes last_op() {
    // The recorded tag and body are rewrapped as one TLV so the op can be compared byte for byte
    // with what the wire builders produce; an empty result, when nothing arrived, equals no real
    // encoding.
    std::vector<almanac_test::ReceivedMessage> r = fake_.requests();
    if (r.empty()) return {};
    const auto& m = r.back();
    return wire::tlv(m.op_tag, m.view.op);
  }
  // Counts every message the server has received, so a result of 0 shows that the refused calls
  // sent nothing at all.
  size_t request_count() { return fake_.requests().size(); }

  almanac_test::FakeServer fake_;
  LDAP* ld_ = nullptr;
};

// A SET OF is built like a SEQUENCE but with the universal tag 0x31 instead of 0x30; attribute
// value sets use it.
Bytes set_of(std::initializer_list<Bytes> parts) { return wire::seq(parts, 0x31); }

TEST_F(UpdateRequestTest, AddSendsEachAttributeAndItsExactValues) {
  // Three bytes with an embedded NUL: the encoder must send bv_len bytes, so the expected value is
  // the 3-byte string "a\0b", not "a".
  struct berval v1 = {3, const_cast<char*>("a\0b")};
  struct berval v2 = {0, const_cast<char*>("")};
  struct berval* bvals[] = {&v1, &v2, nullptr};
  char* strs[] = {const_cast<char*>("top"), const_cast<char*>("person"), nullptr};
  LDAPMod binary;
  // The value-form bit alone, with no operation bits, still selects mod_bvalues; an add sends no
  // operation code, so only the form matters.
  binary.mod_op = LDAP_MOD_BVALUES;
  binary.mod_type = const_cast<char*>("photo");
  binary.mod_bvalues = bvals;
  LDAPMod text = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {strs}};
  // A null value list still sends the attribute, with an empty SET.
  LDAPMod empty = {LDAP_MOD_ADD, const_cast<char*>("x"), {nullptr}};
  LDAPMod* mods[] = {&binary, &text, &empty, nullptr};
  ASSERT_EQ(ldap_add_s(ld_, "cn=new", mods), LDAP_SUCCESS);
  // The AddRequest is application tag 0x68: the DN, then each attribute as type plus SET of
  // values, in the order the array gives them.
  Bytes expected = wire::seq(
      {wire::octets("cn=new"),
       wire::seq({wire::seq({wire::octets("photo"),
                             set_of({wire::octets(std::string("a\0b", 3)), wire::octets("")})}),
                  wire::seq({wire::octets("objectClass"),
                             set_of({wire::octets("top"), wire::octets("person")})}),
                  wire::seq({wire::octets("x"), set_of({})})})},
      0x68);
  EXPECT_EQ(last_op(), expected);
}

TEST_F(UpdateRequestTest, ModifySendsOperationsWithoutTheValueFormBit) {
  struct berval v = {1, const_cast<char*>("v")};
  struct berval* bvals[] = {&v, nullptr};
  LDAPMod del;
  // The value-form bit is stripped from the operation: LDAP_MOD_DELETE | LDAP_MOD_BVALUES is sent
  // as ENUMERATED 1.
  del.mod_op = LDAP_MOD_DELETE | LDAP_MOD_BVALUES;
  del.mod_type = const_cast<char*>("a");
  del.mod_bvalues = bvals;
  // A replace without values goes out as ENUMERATED 2 with an empty SET.
  LDAPMod replace_all = {LDAP_MOD_REPLACE, const_cast<char*>("b"), {nullptr}};
  LDAPMod* mods[] = {&del, &replace_all, nullptr};
  ASSERT_EQ(ldap_modify_ext_s(ld_, "cn=m", mods, nullptr, nullptr), LDAP_SUCCESS);
  Bytes expected = wire::seq(
      {wire::octets("cn=m"),
       wire::seq({wire::seq({wire::enumerated(1),
                             wire::seq({wire::octets("a"), set_of({wire::octets("v")})})}),
                  wire::seq({wire::enumerated(2), wire::seq({wire::octets("b"), set_of({})})})})},
      0x66);
  EXPECT_EQ(last_op(), expected);
}

TEST_F(UpdateRequestTest, DeleteCompareAndRenameEncodings) {
  // A null DN is sent as an empty DelRequest: tag 0x4a is primitive and its content is the DN
  // bytes themselves, here none.
  ASSERT_EQ(ldap_delete_s(ld_, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(last_op(), wire::octets("", 0x4a));

  struct berval v = {2, const_cast<char*>("\0z")};
  // The scripted server answers a compare with compareTrue, so LDAP_COMPARE_TRUE is the expected
  // success code; the leading NUL in the value must survive.
  EXPECT_EQ(ldap_compare_ext_s(ld_, "cn=c", "cn", &v, nullptr, nullptr), LDAP_COMPARE_TRUE);
  EXPECT_EQ(last_op(),
            wire::seq({wire::octets("cn=c"),
                       wire::seq({wire::octets("cn"), wire::octets(std::string("\0z", 2))})},
                      0x6e));

  // The old-style call always asks for the old RDN to be deleted (TRUE) and sends no new superior.
  EXPECT_EQ(ldap_modrdn_s(ld_, "cn=old,o=x", "cn=new"), LDAP_SUCCESS);
  EXPECT_EQ(
      last_op(),
      wire::seq({wire::octets("cn=old,o=x"), wire::octets("cn=new"), wire::boolean(true)}, 0x6c));

  // deleteoldrdn 0 becomes FALSE, and the new superior is appended with context tag [0] primitive
  // (0x80).
  EXPECT_EQ(ldap_rename_s(ld_, "cn=old,o=x", "cn=new", "o=y", 0, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(last_op(), wire::seq({wire::octets("cn=old,o=x"), wire::octets("cn=new"),
                                  wire::boolean(false), wire::octets("o=y", 0x80)},
                                 0x6c));
}

TEST_F(UpdateRequestTest, RefusedArgumentsSendNothingAndKeepTheMessageId) {
  // No refused call may use up a message id; the id is checked at the end.
  int before = ld_->last_msgid;
  int msgid = 0;
  LDAPMod* none[] = {nullptr};
  EXPECT_EQ(ldap_add_ext(ld_, "cn=x", none, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  // The forms without _ext return -1 rather than a code; the code is left in the error state
  // instead.
  EXPECT_EQ(ldap_add(ld_, "cn=x", nullptr), -1);
  EXPECT_EQ(ldap_modify_ext(ld_, "cn=x", none, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  // A null message id pointer is refused for delete.
  EXPECT_EQ(ldap_delete_ext(ld_, "cn=x", nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  // The string form of compare refuses an empty value, and a null value too.
  EXPECT_EQ(ldap_compare_s(ld_, "cn=x", "cn", ""), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare(ld_, "cn=x", "cn", nullptr), -1);
  // A rename needs both a new RDN and a DN; unlike delete, a null DN is refused here.
  EXPECT_EQ(ldap_rename(ld_, "cn=x", nullptr, nullptr, 1, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_rename(ld_, nullptr, "cn=y", nullptr, 1, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  // The error state holds the code of the last refusal.
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_add_ext(nullptr, "cn=x", none, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  // A modification without a type, or a value without bytes, would be read
  // through a null pointer: refused instead.
  LDAPMod untyped = {LDAP_MOD_ADD, nullptr, {nullptr}};
  LDAPMod* bad[] = {&untyped, nullptr};
  // Add and modify both check every modification's type before encoding.
  EXPECT_EQ(ldap_add_ext(ld_, "cn=x", bad, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_modify_ext(ld_, "cn=x", bad, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
  // A length of 3 with no bytes behind it is refused instead of being read.
  struct berval hollow = {3, nullptr};
  EXPECT_EQ(ldap_compare_ext(ld_, "cn=x", "cn", &hollow, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ld_->last_msgid, before);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(UpdateRequestTest, RenameUnderVersionTwoRefusesVersionThreeFields) {
  int version = LDAP_VERSION2;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  int msgid = 0;
  // Under version 2 a new superior cannot be sent, so the call is refused with LDAP_NOT_SUPPORTED
  // before anything reaches the wire.
  EXPECT_EQ(ldap_rename(ld_, "cn=a", "cn=b", "o=new", 1, nullptr, nullptr, &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ldap_rename_s(ld_, "cn=a", "cn=b", "o=new", 1, nullptr, nullptr), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(request_count(), 0u);
}

// A global, because the hook is installed as a plain function pointer and cannot capture state.
int g_hook_calls = 0;
// The hook checks that it sees the AddRequest tag and that a null DN reaches it as ""; the 42 it
// returns comes back unchanged from ldap_add.
int add_hook(LDAP*, int, unsigned long tag, const char* dn, LDAPMod**) {
  ++g_hook_calls;
  EXPECT_EQ(tag, 0x68ul);
  EXPECT_STREQ(dn, "");
  return 42;
}

TEST_F(UpdateRequestTest, LegacyCacheHookAnswersOnlyWhenEnabled) {
  char* v[] = {const_cast<char*>("x"), nullptr};
  LDAPMod m = {LDAP_MOD_ADD, const_cast<char*>("cn"), {v}};
  LDAPMod* mods[] = {&m, nullptr};
  g_hook_calls = 0;
  ld_->cache_fns.add = reinterpret_cast<void (*)()>(&add_hook);
  // With the hook set but the cache disabled, the add goes to the server and the hook is never
  // called.
  EXPECT_EQ(ldap_add_s(ld_, "cn=x", mods), LDAP_SUCCESS);  // cache not enabled
  EXPECT_EQ(g_hook_calls, 0);
  ld_->cache_enabled = 1;
  // With the cache enabled, the hook's value becomes the result and nothing is sent: the count
  // stays at the 1 left by the earlier add.
  EXPECT_EQ(ldap_add(ld_, nullptr, mods), 42);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(request_count(), 1u);
  // Both are cleared before TearDown so the hook is not left installed on the handle.
  ld_->cache_enabled = 0;
  ld_->cache_fns.add = nullptr;
}

TEST(ModsFree, FreesModificationsAndOptionallyTheArray) {
  // Every piece is allocated through the library's allocator, so ldap_mods_free can release it;
  // calloc leaves each value array null-terminated.
  auto make = [](int op) {
    auto* m = static_cast<LDAPMod*>(ldap_x_calloc(1, sizeof(LDAPMod)));
    m->mod_op = op;
    m->mod_type = static_cast<char*>(ldap_x_malloc(3));
    std::memcpy(m->mod_type, "cn", 3);
    // The value-form bit decides which union member is filled; ldap_mods_free has to read the same
    // bit to free the right form.
    if (op & LDAP_MOD_BVALUES) {
      m->mod_bvalues = static_cast<struct berval**>(ldap_x_calloc(2, sizeof(struct berval*)));
      m->mod_bvalues[0] = static_cast<struct berval*>(ldap_x_calloc(1, sizeof(struct berval)));
      m->mod_bvalues[0]->bv_val = static_cast<char*>(ldap_x_malloc(1));
      m->mod_bvalues[0]->bv_len = 1;
    } else {
      m->mod_values = static_cast<char**>(ldap_x_calloc(2, sizeof(char*)));
      m->mod_values[0] = static_cast<char*>(ldap_x_calloc(1, 1));
    }
    return m;
  };
  LDAPMod* mods[] = {make(LDAP_MOD_ADD), make(LDAP_MOD_REPLACE | LDAP_MOD_BVALUES), nullptr};
  ldap_mods_free(mods, 0);  // the array is on the stack: only its contents go
  auto** heap = static_cast<LDAPMod**>(ldap_x_calloc(2, sizeof(LDAPMod*)));
  heap[0] = make(LDAP_MOD_DELETE);
  // With freeit 1 the heap array itself is released as well.
  ldap_mods_free(heap, 1);
  // A null list is accepted.
  ldap_mods_free(nullptr, 1);
}

}  // namespace

namespace {

// Every update and a search, run end to end against the agreeing server
// while each allocation in turn fails: each call reports a code, and
// nothing is left allocated once the handle is gone.
TEST(UpdateAlloc, OperationsNeverLeakWhenMemoryRunsOut) {
  almanac_test::FakeServer fake;
  ASSERT_TRUE(fake.start()) << fake.error();
  // From here on, the counting hooks serve every allocation in the process until the table is
  // emptied at the end.
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  char* vals[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
  LDAPMod m = {LDAP_MOD_REPLACE, const_cast<char*>("cn"), {vals}};
  LDAPMod* mods[] = {&m, nullptr};
  LDAPControl c = {const_cast<char*>("1.2.3"), {1, const_cast<char*>("v")}, 0};
  LDAPControl* ctrls[] = {&c, nullptr};
  struct berval bv = {1, const_cast<char*>("a")};
  const std::function<int(LDAP*)> operations[] = {
      [&](LDAP* ld) { return ldap_add_ext_s(ld, "cn=x", mods, ctrls, nullptr); },
      [&](LDAP* ld) { return ldap_modify_ext_s(ld, "cn=x", mods, nullptr, nullptr); },
      [&](LDAP* ld) { return ldap_compare_ext_s(ld, "cn=x", "cn", &bv, nullptr, nullptr); },
      [&](LDAP* ld) { return ldap_rename_s(ld, "cn=x", "cn=y", "o=z", 1, ctrls, nullptr); },
      [&](LDAP* ld) { return ldap_delete_ext_s(ld, "cn=y", nullptr, nullptr); },
      [&](LDAP* ld) {
        LDAPMessage* res = nullptr;
        // An OR holding a substring filter, so that filter encoding is also swept.
        int rc = ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(|(cn=a*)(sn=b))", nullptr, 0,
                                   ctrls, nullptr, nullptr, 0, &res);
        ldap_msgfree(res);
        return rc;
      },
  };
  for (const auto& operation : operations) {
    // The body runs again and again with each allocation failing in turn; points counts how many
    // were made to fail.
    long points = almanac_test::alloc_sweep([&](long) {
      // The handle is created inside the sweep so that its own allocations fail too; a failed init
      // simply ends that round.
      LDAP* ld = ldap_init(fake.host().c_str(), 0);
      if (ld == nullptr) return;
      int version = LDAP_VERSION3;
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
      int rc = operation(ld);
      EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_COMPARE_TRUE || rc == LDAP_NO_MEMORY ||
                  rc == LDAP_ENCODING_ERROR || rc == LDAP_SERVER_DOWN ||
                  rc == LDAP_DECODING_ERROR || rc == LDAP_LOCAL_ERROR || rc == LDAP_CONNECT_ERROR)
          << rc;
      // The error state lives per thread and outlives the handle: empty it
      // so that its strings are not counted as left behind.
      ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
      ldap_unbind(ld);
    });
    // More than 15 points shows the sweep reached well into each operation.
    EXPECT_GT(points, 15);
  }
  almanac_test::HookTable none{nullptr, nullptr, nullptr, nullptr};
  // An all-null table puts the default allocators back.
  ldap_set_option(nullptr, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &none);
}

}  // namespace
