// Tests of the friendly-names map: lookups in the sample, loading once and
// again after a free, missing files, quoted names, comment and overlong
// lines, and memory failures while loading.

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "support/source_files.h"

namespace {

// A map file in the temporary directory, removed at the end of the test.
class MapFile {
 public:
  explicit MapFile(const std::string& text) {
    static int serial = 0;
    path_ =
        (std::filesystem::temp_directory_path() /
         ("almanac-friendly-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "-" + std::to_string(++serial) + ".map"))
            .string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~MapFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

std::string lookup(const char* file, const char* name, FriendlyMap* map) {
  char* got = ldap_friendly_name(file, const_cast<char*>(name), map);
  return got == nullptr ? "<null>" : got;
}

TEST(FriendlyNames, TheSampleMapsCountryCodes) {
  std::string path = almanac_test::config_sample("countries.map");
  FriendlyMap map = nullptr;
  EXPECT_EQ(lookup(path.c_str(), "us", &map), "United States");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(lookup(nullptr, "GB", &map), "United Kingdom");  // loaded: the path is not needed
  EXPECT_EQ(lookup(nullptr, "VA", &map), "Holy See (\"Vatican\")");
  EXPECT_EQ(lookup(nullptr, "XX", &map), "XX");
  EXPECT_EQ(lookup(nullptr, "#", &map), "#");
  size_t entries = 0;
  for (FriendlyMapEntry* e = map; e->f_unfriendly != nullptr; ++e) ++entries;
  EXPECT_EQ(entries, 26u);
  ldap_free_friendlymap(&map);
  EXPECT_EQ(map, nullptr);
  ldap_free_friendlymap(&map);
  ldap_free_friendlymap(nullptr);
}

TEST(FriendlyNames, MapsAreLoadedWhenNeededAndAgainAfterAFree) {
  MapFile file("US\tUnited States\n# DE\tnot this\nno tab here\nDE\tGermany");
  FriendlyMap map = nullptr;
  EXPECT_EQ(lookup(file.path(), "DE", nullptr), "DE");  // no map pointer: the file is not read
  EXPECT_EQ(lookup(file.path(), nullptr, &map), "<null>");
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(lookup("/nonexistent/almanac/none.map", "US", &map), "US");
  EXPECT_EQ(map, nullptr);  // not loaded: the next call tries again
  EXPECT_EQ(lookup(file.path(), "us", &map), "United States");
  EXPECT_EQ(lookup(file.path(), "de", &map), "Germany");  // the last line needs no line feed
  ldap_free_friendlymap(&map);
  MapFile other("US\tUncle Sam\n");
  EXPECT_EQ(lookup(other.path(), "US", &map), "Uncle Sam");
  ldap_free_friendlymap(&map);
}

TEST(FriendlyNames, LongLinesAreSkippedNotSplit) {
  // A line longer than the 512-byte line buffer holds a tab in its second
  // piece; read in pieces it would map "xx" to a fragment.
  std::string long_line = "AA\t" + std::string(600, 'a') + "xx\tfragment";
  // 510 characters and the line feed fill the buffer; one more does not fit.
  std::string fits = "BB\t" + std::string(507, 'b');
  std::string too_long = "DD\t" + std::string(508, 'd');
  MapFile file(long_line + "\n" + fits + "\n" + too_long +
               "\nCC\tCountry\n\"QQ\tunquoted short name\n");
  FriendlyMap map = nullptr;
  EXPECT_EQ(lookup(file.path(), "CC", &map), "Country");
  EXPECT_EQ(lookup(file.path(), "xx", &map), "xx");
  EXPECT_EQ(lookup(file.path(), "AA", &map), "AA");
  EXPECT_EQ(lookup(file.path(), "BB", &map), std::string(507, 'b'));
  EXPECT_EQ(lookup(file.path(), "DD", &map), "DD");
  EXPECT_EQ(lookup(file.path(), "\"QQ", &map), "unquoted short name");
  ldap_free_friendlymap(&map);
  MapFile quoted("A\t\"open quote\nB\t\"\"\nC\t\"a \\\" b\" tail\n");
  EXPECT_EQ(lookup(quoted.path(), "A", &map), "open quote");
  EXPECT_EQ(lookup(quoted.path(), "B", &map), "");
  EXPECT_EQ(lookup(quoted.path(), "C", &map), "a \" b");
  ldap_free_friendlymap(&map);
}

TEST(FriendlyNamesAllocFault, AFailedLoadLeavesTheMapUnloaded) {
  std::string path = almanac_test::config_sample("countries.map");
  ASSERT_EQ(almanac_test::install_counting_hooks(), LDAP_SUCCESS);
  long points = almanac_test::alloc_sweep([&](long) {
    FriendlyMap map = nullptr;
    std::string got = lookup(path.c_str(), "FR", &map);
    if (almanac_test::AllocFault::fired()) {
      EXPECT_EQ(got, "FR");
      EXPECT_EQ(map, nullptr);
    } else {
      EXPECT_EQ(got, "France");
    }
    ldap_free_friendlymap(&map);
  });
  almanac_test::remove_hooks();
  EXPECT_GT(points, 50);
}

}  // namespace
