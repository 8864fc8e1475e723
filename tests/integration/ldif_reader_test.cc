// The tools' LDIF reader: every kind of record, folding, comments, base64,
// values from files, controls, and malformed records reported with their
// line while the records after them are still read.

#include "common/ldif_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ldap.h"

namespace {

using almanac_tools::LdifChange;
using almanac_tools::LdifReader;
using almanac_tools::LdifRecord;

// Reads all records; errors are collected as their messages.
std::vector<LdifRecord> read_all(const std::string& text,
                                 std::vector<std::string>* errors = nullptr) {
  LdifReader reader(text);
  std::vector<LdifRecord> out;
  LdifRecord r;
  for (;;) {
    int got = reader.next(&r);
    if (got == 0) break;
    if (got < 0) {
      if (errors != nullptr) errors->push_back(reader.error());
      continue;
    }
    out.push_back(r);
  }
  return out;
}

TEST(LdifReader, ReadsEveryKindOfRecord) {
  std::string photo_path = testing::TempDir() + "ldif-reader-photo";
  std::ofstream(photo_path, std::ios::binary) << std::string("\xff\xd8\x00jpeg", 7);
  const std::string text =
      "version: 1\n"
      "\n"
      "# a comment\n"
      "#  that is folded\n"
      "dn: cn=Alice,dc=example,dc=com\n"
      "objectClass: person\n"
      "cn: Alice\n"
      "sn: Sm\n"
      " ith\n"
      "description:: w6lsw6hyZQ==\n"
      "jpegPhoto:< file://" +
      photo_path +
      "\n"
      "\n\n"
      "dn: cn=Bob,dc=example,dc=com\r\n"
      "control: 1.3.6.1.4.1.4203.1.10.2 true\r\n"
      "control: 1.2.3.4 false:: AAEC\r\n"
      "control: 1.2.3.5: plain value\r\n"
      "changetype: modify\r\n"
      "add: mail\r\n"
      "mail: a@example.com\r\n"
      "mail: b@example.com\r\n"
      "-\r\n"
      "delete: description\r\n"
      "-\r\n"
      "replace: sn\r\n"
      "sn:: U21pdGg=\r\n"
      "\r\n"
      "dn: cn=Carol,dc=example,dc=com\n"
      "changetype: moddn\n"
      "newrdn: cn=Caroline\n"
      "deleteoldrdn: 1\n"
      "newsuperior: ou=people,dc=example,dc=com\n"
      "\n"
      "dn:: Y249RGF2ZSxkYz1leGFtcGxlLGRjPWNvbQ==\n"
      "changetype: delete\n"
      "\n"
      "dn: cn=Eve,dc=example,dc=com\n"
      "changetype: add\n"
      "cn: Eve\n";
  std::vector<std::string> errors;
  std::vector<LdifRecord> r = read_all(text, &errors);
  EXPECT_TRUE(errors.empty()) << errors[0];
  ASSERT_EQ(r.size(), 5u);

  EXPECT_EQ(r[0].line, 5);
  EXPECT_EQ(r[0].change, LdifChange::kNone);
  ASSERT_EQ(r[0].attrs.size(), 5u);
  EXPECT_EQ(r[0].attrs[2].second, "Smith");
  EXPECT_EQ(r[0].attrs[3].second, "\xc3\xa9l\xc3\xa8re");
  EXPECT_EQ(r[0].attrs[4].second, std::string("\xff\xd8\x00jpeg", 7));

  EXPECT_EQ(r[1].change, LdifChange::kModify);
  ASSERT_EQ(r[1].controls.size(), 3u);
  EXPECT_TRUE(r[1].controls[0].critical);
  EXPECT_FALSE(r[1].controls[0].has_value);
  EXPECT_FALSE(r[1].controls[1].critical);
  EXPECT_EQ(r[1].controls[1].value, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(r[1].controls[2].value, "plain value");
  ASSERT_EQ(r[1].mods.size(), 3u);
  EXPECT_EQ(r[1].mods[0].op, LDAP_MOD_ADD);
  EXPECT_EQ(r[1].mods[0].values.size(), 2u);
  EXPECT_EQ(r[1].mods[1].op, LDAP_MOD_DELETE);
  EXPECT_TRUE(r[1].mods[1].values.empty());
  EXPECT_EQ(r[1].mods[2].op, LDAP_MOD_REPLACE);
  EXPECT_EQ(r[1].mods[2].values[0], "Smith");  // the last "-" may be left out

  EXPECT_EQ(r[2].change, LdifChange::kModRdn);
  EXPECT_EQ(r[2].new_rdn, "cn=Caroline");
  EXPECT_TRUE(r[2].delete_old_rdn);
  EXPECT_TRUE(r[2].has_new_superior);
  EXPECT_EQ(r[3].dn, "cn=Dave,dc=example,dc=com");
  EXPECT_EQ(r[3].change, LdifChange::kDelete);
  EXPECT_EQ(r[4].change, LdifChange::kAdd);
  std::remove(photo_path.c_str());
}

TEST(LdifReader, MalformedRecordsNameTheirLineAndTheRestIsRead) {
  struct Case {
    std::string record;
    std::string expected;  // part of the message
  };
  const Case cases[] = {
      {"cn: x\n", "line 2: expected \"dn:\""},
      {"dn: cn=x\nchangetype: frob\n", "line 3: expected add, delete"},
      {"dn: cn=x\nchangetype: modify\nadd: a\nb: c\n", "line 5: expected a value of \"a\""},
      {"dn: cn=x\nchangetype: modify\nincrement: a\n", "line 4: expected \"add:\""},
      {"dn: cn=x\ncn:: ###\n", "line 3: the value of \"cn\" is not valid base64"},
      {"dn: cn=x\ncontrol: x.y\nchangetype: add\ncn: x\n", "line 3: expected a control OID"},
      {"dn: cn=x\ncontrol: 1.2.3\ncn: x\n", "line 4: expected \"changetype:\" after the controls"},
      {"dn: cn=x\nchangetype: modrdn\nnewrdn: a=b\ndeleteoldrdn: 2\n",
       "line 5: expected \"deleteoldrdn: 0\""},
      {"dn: cn=x\nchangetype: modrdn\n", "line 3: expected \"newrdn:\""},
      {"dn: cn=x\nchangetype: delete\ncn: x\n", "line 4: expected the end of a delete record"},
      {"dn: cn=x\n", "line 2: the entry \"cn=x\" has no attributes"},
      {"dn: cn=x\ncn x\n", "line 3: expected \"type: value\""},
      {"dn: cn=x\nc n: x\n", "line 3: \"c n\" is not an attribute type"},
      {"dn: cn=x\ncn:< http://example.com/x\n", "line 3: only file:// URLs"},
      {"dn: cn=x\ncn:< file://relative\n", "line 3: a file URL needs an absolute path"},
      {"dn: cn=x\ncn:< file:///no/such/file\n", "line 3: cannot read /no/such/file"},
      {"dn: cn=x\ncn:< file:///dev/null\n", "line 3: /dev/null is not a regular file"},
  };
  for (const Case& c : cases) {
    // A good record before and after the bad one (which starts on line 2
    // after a comment line), so both neighbours must survive it.
    std::string text = "#\n" + c.record + "\ndn: cn=after\ncn: after\n";
    std::vector<std::string> errors;
    std::vector<LdifRecord> r = read_all("dn: cn=before\ncn: before\n\n" + text, &errors);
    ASSERT_EQ(errors.size(), 1u) << c.record;
    // Three lines of the first record shift every number by three.
    std::string expected = c.expected;
    size_t n = std::stoul(expected.substr(5));
    expected.replace(5, std::to_string(n).size(), std::to_string(n + 3));
    EXPECT_NE(errors[0].find(expected), std::string::npos) << errors[0] << " / " << expected;
    ASSERT_EQ(r.size(), 2u) << c.record;
    EXPECT_EQ(r[0].dn, "cn=before");
    EXPECT_EQ(r[1].dn, "cn=after");
  }

  std::vector<std::string> errors;
  read_all("version: 2\n\ndn: cn=x\ncn: x\n", &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "line 1: unsupported LDIF version \"2\"");
  EXPECT_TRUE(read_all("\n\n# only a comment\n").empty());
}

// A base64 value is whole groups of four characters of the alphabet, with
// "=" only as the padding of the last group: anything else is refused with
// its line (never loaded as a shortened value), wherever a value may be
// base64, and the next record is read.
TEST(LdifReader, MalformedBase64IsRefusedWithItsLine) {
  const char* const bad[] = {
      "QUJDA",     // a stray character after whole groups
      "QUJDRA",    // a last group cut short, without its padding
      "QUJDRA=",   // one "=" where two are needed
      "QUJD=",     // padding after a whole group
      "QUI==",     // two "=" where one is needed
      "QQ===",     // three "="
      "====",      // padding only
      "QU=I",      // padding in the middle
      "QQ==QUJD",  // padding, then more groups
      "QUJ*",      // a character outside the alphabet
      "QUJ-",      // the URL-safe alphabet is not base64 here
      "QU JD",     // a blank inside
      "QUJD ",     // a trailing blank
      "QR==",      // non-zero bits in the padded group
  };
  struct Where {
    const char* name;
    std::string (*record)(const std::string& value);
    long line;  // of the bad value, counting from the record's first line
  };
  const Where places[] = {
      {"attribute", [](const std::string& v) { return "dn: cn=x\ncn:: " + v + "\n"; }, 2},
      {"dn", [](const std::string& v) { return "dn:: " + v + "\ncn: x\n"; }, 1},
      {"modify value",
       [](const std::string& v) {
         return "dn: cn=x\nchangetype: modify\nreplace: cn\ncn:: " + v + "\n-\n";
       },
       4},
      {"control value",
       [](const std::string& v) {
         return "dn: cn=x\ncontrol: 1.2.3 false:: " + v + "\nchangetype: delete\n";
       },
       2},
  };
  for (const char* value : bad) {
    for (const Where& w : places) {
      std::vector<std::string> errors;
      std::vector<LdifRecord> r = read_all(
          "dn: cn=before\ncn: b\n\n" + w.record(value) + "\ndn: cn=after\ncn: a\n", &errors);
      ASSERT_EQ(errors.size(), 1u) << w.name << " " << value;
      EXPECT_EQ(errors[0].rfind("line " + std::to_string(3 + w.line) + ": ", 0), 0u)
          << w.name << " " << value << ": " << errors[0];
      EXPECT_NE(errors[0].find("not valid base64"), std::string::npos) << errors[0];
      ASSERT_EQ(r.size(), 2u) << w.name << " " << value;
      EXPECT_EQ(r[1].dn, "cn=after");
    }
  }
  // Well-formed values decode to their bytes.
  const std::pair<const char*, std::string> good[] = {{"", ""},
                                                      {"QQ==", "A"},
                                                      {"QUI=", "AB"},
                                                      {"QUJD", "ABC"},
                                                      {"AP8A", std::string("\0\xff\0", 3)}};
  for (const auto& [text, bytes] : good) {
    std::vector<std::string> errors;
    std::vector<LdifRecord> r = read_all(std::string("dn: cn=x\ncn:: ") + text + "\n", &errors);
    ASSERT_TRUE(errors.empty()) << text << ": " << errors[0];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].attrs[0].second, bytes) << text;
  }
}

TEST(LdifReader, FilesCanBeTurnedOffAndStreamsAreRead) {
  LdifReader off(std::string_view("dn: cn=x\ncn:< file:///etc/hostname\n"));
  off.allow_files(false);
  LdifRecord r;
  EXPECT_EQ(off.next(&r), -1);
  EXPECT_NE(off.error().find("turned off"), std::string::npos) << off.error();

  // A stream with a line longer than the reader's buffer.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string long_value(10000, 'v');
  std::fputs(("dn: cn=x\ndescription: " + long_value + "\n").c_str(), f);
  std::rewind(f);
  LdifReader stream(f);
  ASSERT_EQ(stream.next(&r), 1);
  EXPECT_EQ(r.attrs[0].second, long_value);
  EXPECT_EQ(stream.next(&r), 0);
  std::fclose(f);
}

}  // namespace
