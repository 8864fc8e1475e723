// Add, modify, delete, compare and rename against a real slapd: each form
// changes what the server then returns, and failures come back with the
// server's codes and texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ldap.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace {

// Each test starts on a handle bound as the server's administrator, and each test deletes any
// entry it creates. The fixture's people set holds 20 entries, and the tests use indices 1 and 3
// from it.
class UpdateTest : public almanac_test::SlapdTest<UpdateTest> {
 public:
  static almanac_test::SlapdOptions slapd_options() {
    almanac_test::SlapdOptions o;
    o.people.count = 20;
    return o;
  }

 protected:
  void SetUp() override {
    almanac_test::SlapdTest<UpdateTest>::SetUp();
    ld_ = ldap_init(server().host().c_str(), 0);
    ASSERT_NE(ld_, nullptr);
    // Asks for protocol version 3 before the bind, so the bind and every later operation on the
    // handle use it.
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(
        ldap_simple_bind_s(ld_, server().admin_dn().c_str(), server().admin_password().c_str()),
        LDAP_SUCCESS);
  }
  void TearDown() override {
    // TearDown still runs when an assertion in SetUp fails, and ld_ may then still be null.
    if (ld_ != nullptr) ldap_unbind(ld_);
  }

  // Appends the people container to an RDN, so dn("cn=X") gives "cn=X,ou=people," followed by the
  // server's base DN.
  std::string dn(const std::string& rdn) { return rdn + ",ou=people," + server().base_dn(); }

  // Values of one attribute of one entry, read back with a base search.
  std::vector<std::string> values(const std::string& entry_dn, const char* attr) {
    std::vector<std::string> out;
    LDAPMessage* res = nullptr;
    // The attribute list is null-terminated, and const_cast is needed because the API takes char*
    // even though it does not write.
    char* attrs[] = {const_cast<char*>(attr), nullptr};
    int rc = ldap_search_s(ld_, entry_dn.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, &res);
    if (rc == LDAP_SUCCESS) {
      LDAPMessage* e = ldap_first_entry(ld_, res);
      // A missing entry or a missing attribute leaves v null, so the loop adds nothing and the
      // caller gets an empty vector.
      struct berval** v = e != nullptr ? ldap_get_values_len(ld_, e, attr) : nullptr;
      for (int i = 0; v != nullptr && v[i] != nullptr; ++i)
        out.emplace_back(v[i]->bv_val, v[i]->bv_len);
      ldap_value_free_len(v);
    } else {
      // A failed search returns a marker instead of values, for example "<search 32>" when the
      // entry does not exist.
      out.push_back("<search " + std::to_string(rc) + ">");
    }
    ldap_msgfree(res);
    // Sorting makes comparisons independent of the order in which the server returns values.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string error_text() {
    char* text = nullptr;
    // Reads only the diagnostic text of the handle's last result and skips the matched DN; no text
    // gives "".
    ldap_get_lderrno(ld_, nullptr, &text);
    return text != nullptr ? text : "";
  }

  // Adds the smallest entry used here: objectClass inetOrgPerson, the given cn, and sn "Tester".
  // The caller checks the returned code.
  int add_person(const std::string& entry_dn, const char* cn) {
    char* oc[] = {const_cast<char*>("inetOrgPerson"), nullptr};
    char* cns[] = {const_cast<char*>(cn), nullptr};
    char* sn[] = {const_cast<char*>("Tester"), nullptr};
    // The braces set the first member of the value union, which holds the string values.
    LDAPMod m_oc = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
    LDAPMod m_cn = {LDAP_MOD_ADD, const_cast<char*>("cn"), {cns}};
    LDAPMod m_sn = {LDAP_MOD_ADD, const_cast<char*>("sn"), {sn}};
    LDAPMod* mods[] = {&m_oc, &m_cn, &m_sn, nullptr};
    return ldap_add_s(ld_, entry_dn.c_str(), mods);
  }

  LDAP* ld_ = nullptr;
};

TEST_F(UpdateTest, AddStoresStringAndBinaryValuesExactly) {
  std::string d = dn("cn=Binary Person");
  // The length 9 is passed explicitly because the literal contains NUL bytes, and construction
  // from the bare pointer would stop at the first one.
  const std::string photo("\x00\xff\x01\n\x00tail", 9);
  struct berval photo_bv = {static_cast<ber_len_t>(photo.size()), const_cast<char*>(photo.data())};
  struct berval* photos[] = {&photo_bv, nullptr};
  char* oc[] = {const_cast<char*>("top"), const_cast<char*>("inetOrgPerson"), nullptr};
  char* cn[] = {const_cast<char*>("Binary Person"), const_cast<char*>("Second Name"), nullptr};
  char* sn[] = {const_cast<char*>("Person"), nullptr};
  LDAPMod m_oc = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
  LDAPMod m_cn = {LDAP_MOD_ADD, const_cast<char*>("cn"), {cn}};
  LDAPMod m_sn = {LDAP_MOD_ADD, const_cast<char*>("sn"), {sn}};
  LDAPMod m_photo;
  // LDAP_MOD_BVALUES makes the library read mod_bvalues with explicit lengths, so the embedded
  // NULs reach the server.
  m_photo.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
  m_photo.mod_type = const_cast<char*>("jpegPhoto");
  m_photo.mod_bvalues = photos;
  LDAPMod* mods[] = {&m_oc, &m_cn, &m_sn, &m_photo, nullptr};

  // The asynchronous form, collected with ldap_result.
  int msgid = ldap_add(ld_, d.c_str(), mods);
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  // An all flag of 1 with a null timeout blocks until the complete add result arrives.
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_ADD);
  // Passing freeit as 1 frees res once its code has been extracted.
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);

  // The read-back value must match byte for byte, NULs included.
  EXPECT_EQ(values(d, "jpegPhoto"), std::vector<std::string>{photo});
  EXPECT_EQ(values(d, "cn"), (std::vector<std::string>{"Binary Person", "Second Name"}));

  // Adding it again: already exists, with the server's text.
  EXPECT_EQ(ldap_add_ext_s(ld_, d.c_str(), mods, nullptr, nullptr), LDAP_ALREADY_EXISTS);
  // The failure is also recorded on the handle, where later error queries read it.
  EXPECT_EQ(ldap_get_lderrno(ld_, nullptr, nullptr), LDAP_ALREADY_EXISTS);
  EXPECT_EQ(ldap_delete_s(ld_, d.c_str()), LDAP_SUCCESS);
}

TEST_F(UpdateTest, ModifyAddsReplacesAndDeletesValues) {
  std::string d = dn("cn=Modify Person");
  ASSERT_EQ(add_person(d, "Modify Person"), LDAP_SUCCESS);

  char* mails[] = {const_cast<char*>("a@example.com"), const_cast<char*>("b@example.com"), nullptr};
  LDAPMod add_mail = {LDAP_MOD_ADD, const_cast<char*>("mail"), {mails}};
  LDAPMod* m1[] = {&add_mail, nullptr};
  EXPECT_EQ(ldap_modify_s(ld_, d.c_str(), m1), LDAP_SUCCESS);
  EXPECT_EQ(values(d, "mail"), (std::vector<std::string>{"a@example.com", "b@example.com"}));

  char* one[] = {const_cast<char*>("a@example.com"), nullptr};
  LDAPMod delete_one = {LDAP_MOD_DELETE, const_cast<char*>("mail"), {one}};
  char* title[] = {const_cast<char*>("Engineer"), nullptr};
  LDAPMod replace_title = {LDAP_MOD_REPLACE, const_cast<char*>("title"), {title}};
  LDAPMod* m2[] = {&delete_one, &replace_title, nullptr};
  int msgid = 0;
  // The return only reports that the request was sent; msgid identifies the reply to collect.
  ASSERT_EQ(ldap_modify_ext(ld_, d.c_str(), m2, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_MODIFY);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
  EXPECT_EQ(values(d, "mail"), std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(values(d, "title"), std::vector<std::string>{"Engineer"});

  // Replace with no values removes the attribute; the berval form too.
  LDAPMod remove_mail;
  remove_mail.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  remove_mail.mod_type = const_cast<char*>("mail");
  // REPLACE with no values removes the whole attribute. Afterwards the base search succeeds and
  // values() returns an empty vector.
  remove_mail.mod_bvalues = nullptr;
  LDAPMod* m3[] = {&remove_mail, nullptr};
  EXPECT_EQ(ldap_modify_ext_s(ld_, d.c_str(), m3, nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_TRUE(values(d, "mail").empty());

  // Invalid syntax: mail is an IA5 string.
  char* bad[] = {const_cast<char*>("caf\xc3\xa9@example.com"), nullptr};
  LDAPMod bad_mail = {LDAP_MOD_ADD, const_cast<char*>("mail"), {bad}};
  LDAPMod* m4[] = {&bad_mail, nullptr};
  EXPECT_EQ(ldap_modify_s(ld_, d.c_str(), m4), LDAP_INVALID_SYNTAX);
  // The server sends diagnostic text along with the syntax error.
  EXPECT_FALSE(error_text().empty());

  EXPECT_EQ(ldap_delete_s(ld_, d.c_str()), LDAP_SUCCESS);
}

TEST_F(UpdateTest, CompareReportsTrueAndFalse) {
  std::string d = almanac_test::person_dn(server().people(), 3);
  std::string uid = almanac_test::person_uid(3);
  EXPECT_EQ(ldap_compare_s(ld_, d.c_str(), "uid", uid.c_str()), LDAP_COMPARE_TRUE);
  EXPECT_EQ(ldap_compare_s(ld_, d.c_str(), "uid", "someone-else"), LDAP_COMPARE_FALSE);
  struct berval bv = {static_cast<ber_len_t>(uid.size()), const_cast<char*>(uid.data())};
  // The attribute type is spelled in a different case and the value is passed as a berval; the
  // compare still matches.
  EXPECT_EQ(ldap_compare_ext_s(ld_, d.c_str(), "UID", &bv, nullptr, nullptr), LDAP_COMPARE_TRUE);
  int msgid = ldap_compare(ld_, d.c_str(), "uid", uid.c_str());
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_COMPARE);
  // A successful compare reports LDAP_COMPARE_TRUE instead of LDAP_SUCCESS.
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_COMPARE_TRUE);
  // An empty value is refused before anything is sent.
  EXPECT_EQ(ldap_compare_s(ld_, d.c_str(), "uid", ""), LDAP_PARAM_ERROR);
  // No entry with this DN exists directly under the base.
  EXPECT_EQ(ldap_compare_s(ld_, ("uid=nobody," + server().base_dn()).c_str(), "uid", "x"),
            LDAP_NO_SUCH_OBJECT);
}

TEST_F(UpdateTest, RenameFormsMoveAndRenameEntries) {
  std::string d = dn("cn=Old Name");
  ASSERT_EQ(add_person(d, "Old Name"), LDAP_SUCCESS);
  // modrdn deletes the old RDN value.
  EXPECT_EQ(ldap_modrdn_s(ld_, d.c_str(), "cn=New Name"), LDAP_SUCCESS);
  std::string renamed = dn("cn=New Name");
  EXPECT_EQ(values(renamed, "cn"), std::vector<std::string>{"New Name"});
  // The old DN no longer resolves, so the search fails with 32, no such object.
  EXPECT_EQ(values(d, "cn"), std::vector<std::string>{"<search 32>"});

  // modrdn2 keeping the old value.
  EXPECT_EQ(ldap_modrdn2_s(ld_, renamed.c_str(), "cn=Third Name", 0), LDAP_SUCCESS);
  std::string third = dn("cn=Third Name");
  EXPECT_EQ(values(third, "cn"), (std::vector<std::string>{"New Name", "Third Name"}));

  // rename with a new superior moves the entry.
  std::string devices = "ou=devices," + server().base_dn();
  int msgid = 0;
  // A deleteoldrdn of 1 drops "Third Name" but keeps "New Name", which is no longer an RDN value.
  // The result is the pair checked below.
  ASSERT_EQ(
      ldap_rename(ld_, third.c_str(), "cn=Moved", devices.c_str(), 1, nullptr, nullptr, &msgid),
      LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_MODRDN);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
  std::string moved = "cn=Moved," + devices;
  EXPECT_EQ(values(moved, "cn"), (std::vector<std::string>{"Moved", "New Name"}));

  // Renaming onto an existing entry.
  std::string other = almanac_test::person_dn(server().people(), 1);
  // The target DN is the people entry with index 1, which already exists, so the move is refused.
  EXPECT_EQ(ldap_rename_s(ld_, moved.c_str(), ("uid=" + almanac_test::person_uid(1)).c_str(),
                          ("ou=people," + server().base_dn()).c_str(), 1, nullptr, nullptr),
            LDAP_ALREADY_EXISTS);
  // The moved entry now sits under ou=devices and is removed there.
  EXPECT_EQ(ldap_delete_s(ld_, moved.c_str()), LDAP_SUCCESS);
}

TEST_F(UpdateTest, DeleteRemovesLeavesAndRefusesTheRest) {
  std::string d = dn("cn=Short Lived");
  ASSERT_EQ(add_person(d, "Short Lived"), LDAP_SUCCESS);
  int msgid = 0;
  ASSERT_EQ(ldap_delete_ext(ld_, d.c_str(), nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_DELETE);
  EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);

  // The entry is already gone, so a second delete fails.
  EXPECT_EQ(ldap_delete_s(ld_, d.c_str()), LDAP_NO_SUCH_OBJECT);
  char* matched = nullptr;
  // The matched DN names the deepest existing ancestor of the missing entry, which here is the
  // people container.
  ldap_get_lderrno(ld_, &matched, nullptr);
  ASSERT_NE(matched, nullptr);
  EXPECT_EQ(std::string(matched), "ou=people," + server().base_dn());

  // ou=people still has children, such as the fixture's 20 people, so the server refuses to delete
  // it.
  EXPECT_EQ(ldap_delete_ext_s(ld_, ("ou=people," + server().base_dn()).c_str(), nullptr, nullptr),
            LDAP_NOT_ALLOWED_ON_NONLEAF);
  EXPECT_FALSE(error_text().empty());
}

}  // namespace
