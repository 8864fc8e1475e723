// Generated directory data for tests and benchmarks, and a small LDIF
// reader to compare what the library returns with what a server holds.
//
// The generator writes a deterministic tree under a suffix:
//   ou=people,<suffix>   N inetOrgPerson entries uid=userNNNNNN, about 20
//                        attribute types, several multi-valued, some UTF-8
//                        names, and (by default) one in ten with a 2 KiB
//                        binary jpegPhoto;
//   ou=groups,<suffix>   cn=staff, a groupOfNames of the first people;
//   ou=devices,<suffix>  an empty organisational unit.
// The same seed always gives the same bytes, so a test can recompute any
// entry (person_dn, person_password) without reading the file back.
#ifndef ALMANAC_TESTS_SUPPORT_LDIF_GEN_H
#define ALMANAC_TESTS_SUPPORT_LDIF_GEN_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace almanac_test {

struct PeopleSet {
  std::string suffix = "dc=example,dc=com";
  long count = 1000;
  std::uint64_t seed = 1;
  int photo_percent = 10;        // share of people with a jpegPhoto
  std::size_t photo_bytes = 2048;
  long group_members = 100;      // first people listed in cn=staff
  bool with_suffix_entry = false;  // also write the suffix entry itself
};

// Names of generated things.
std::string person_uid(long i);                          // "user000042"
std::string person_dn(const PeopleSet& set, long i);     // uid=...,ou=people,<suffix>
std::string person_password(long i);                     // userPassword value
std::string people_dn(const PeopleSet& set);             // ou=people,<suffix>
std::string group_dn(const PeopleSet& set);              // cn=staff,ou=groups,<suffix>
// Entries the set writes in total (people, units, group, suffix if asked).
long total_entries(const PeopleSet& set);

// Writes the set as LDIF to an open stream or a file; false on an I/O error.
bool write_people_ldif(const PeopleSet& set, std::FILE* out);
bool write_people_ldif(const PeopleSet& set, const std::string& path);
// The whole set as a string (for small sets).
std::string people_ldif(const PeopleSet& set);

// LDIF writing helpers: one "type: value" line, base64 ("type:: ...") when
// the value is not a safe string, folded at 76 columns.
std::string ldif_line(std::string_view type, std::string_view value);
std::string base64_encode(std::string_view data);
bool base64_decode(std::string_view text, std::string* out);

// One entry as read from LDIF: the DN and its (type, value) pairs in order,
// values as raw bytes.
struct LdifEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Reads LDIF content records (folded lines, comments, "version:", base64
// values and DNs). Returns false with a message on malformed input.
bool parse_ldif(std::string_view text, std::vector<LdifEntry>* out, std::string* error = nullptr);

// A normal form for comparing directory contents: DN -> lower-cased type
// -> sorted values. Operational attributes that slapcat adds
// (entryUUID, timestamps, ...) are dropped when drop_operational is set.
using NormalEntries = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
NormalEntries normalise(const std::vector<LdifEntry>& entries, bool drop_operational = true);

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_LDIF_GEN_H
