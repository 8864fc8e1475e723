// User-friendly-name search against slapd holding the demo's sample
// directory and a few more people: names resolve through the sample
// filter configuration (examples/config/people.filter, with lists for
// units and organisations added), a part that matches several entries
// narrows at the next, the prefix and its shorter tails are tried in
// turn, and a cancel procedure that says stop abandons the search (slapd,
// held still meanwhile, logs the abandon).

#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fault.h"
#include "support/hook_install.h"
#include "support/slapd_fixture.h"
#include "support/source_files.h"

namespace almanac_test {
namespace {

// Staff units of the same name in two organisations: "staff" alone
// matches both, and the part before it decides.
const char kMore[] =
    "dn: uid=alice,ou=people,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\nuid: alice\ncn: Alice Liddell\nsn: Liddell\n"
    "givenName: Alice\n\n"
    "dn: o=north,dc=example,dc=com\nobjectClass: organization\no: north\n\n"
    "dn: o=south,dc=example,dc=com\nobjectClass: organization\no: south\n\n"
    "dn: ou=staff,o=north,dc=example,dc=com\nobjectClass: organizationalUnit\nou: staff\n\n"
    "dn: ou=staff,o=south,dc=example,dc=com\nobjectClass: organizationalUnit\nou: staff\n\n"
    "dn: uid=bob,ou=staff,o=north,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\nuid: bob\ncn: Bob North\nsn: North\n\n"
    "dn: uid=bob,ou=staff,o=south,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\nuid: bob\ncn: Bob South\nsn: South\n\n"
    "dn: uid=carol,ou=staff,o=south,dc=example,dc=com\n"
    "objectClass: inetOrgPerson\nuid: carol\ncn: Carol Smith\nsn: Smith\n";

// Lists for the general parts of a name, added after the sample's own.
const char kUfnLists[] =
    "\n\"ufn first\"\n"
    "\".\"  \" \"  \"(|(ou=%v)(o=%v)(dc=%v))\"  \"unit or organisation\"  onelevel\n"
    "\"ufn intermediate\"\n"
    "\".\"  \" \"  \"(|(ou=%v)(o=%v)(dc=%v))\"  \"unit or organisation\"  onelevel\n"
    "\"ufn last\"\n"
    "\".\"  \" \"  \"(|(uid=%v)(cn=%v))\"  \"user ID or name\"\n";

class UfnSearch : public SlapdTest<UfnSearch> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.suffix_entry = false;  // the sample holds its own
    o.ldif_files = {source_file("examples/data/sample.ldif")};
    o.ldif = kMore;
    o.ipv6 = false;
    o.log_level = "stats";
    return o;
  }

  static void SetUpTestSuite() {
    SlapdTest<UfnSearch>::SetUpTestSuite();
    std::ifstream in(config_sample("people.filter"));
    std::stringstream text;
    text << in.rdbuf() << kUfnLists;
    config_path_ = "/tmp/almanac-ufn-" + std::to_string(getpid()) + ".filter";
    std::ofstream(config_path_) << text.str();
  }
  static void TearDownTestSuite() {
    std::remove(config_path_.c_str());
    SlapdTest<UfnSearch>::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    SlapdTest<UfnSearch>::SetUp();
    ld_ = open(server().host());
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind(ld_);
  }

  static LDAP* open(const std::string& host) {
    LDAP* ld = ldap_init(host.c_str(), 0);
    if (ld == nullptr) return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (ldap_ufn_setfilter(ld, const_cast<char*>(config_path_.c_str())) == nullptr) {
      ldap_unbind(ld);
      return nullptr;
    }
    return ld;
  }

  // The DNs of res, in order.
  std::vector<std::string> dns(LDAPMessage* res) {
    std::vector<std::string> out;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      char* dn = ldap_get_dn(ld_, e);
      out.emplace_back(dn != nullptr ? dn : "?");
      ldap_memfree(dn);
    }
    return out;
  }

  // The bases of the searches slapd logged after the first `skip` lines.
  static std::vector<std::string> logged_bases(size_t skip) {
    std::ifstream log(server().log_path());
    std::vector<std::string> bases;
    std::string line;
    for (size_t i = 0; std::getline(log, line); ++i) {
      size_t at = line.find("SRCH base=\"");
      if (i < skip || at == std::string::npos) continue;
      at += 11;
      bases.push_back(line.substr(at, line.find('"', at) - at));
    }
    return bases;
  }
  static size_t log_lines() {
    std::ifstream log(server().log_path());
    size_t n = 0;
    std::string line;
    while (std::getline(log, line)) ++n;
    return n;
  }

  static inline std::string config_path_;
  LDAP* ld_ = nullptr;
};

char kFirst[] = "ufn first";
char kIntermediate[] = "ufn intermediate";
char kPeople[] = "people";

TEST_F(UfnSearch, NamesResolveThroughTheSampleFilters) {
  ASSERT_NE(ldap_ufn_setprefix(ld_, const_cast<char*>("dc=example,dc=com")), nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> want;
    int rc = LDAP_SUCCESS;
  };
  const Case cases[] = {
      {"alice, people", {"uid=alice,ou=people,dc=example,dc=com"}},
      {"Ada Lovelace, people", {"uid=ada,ou=people,dc=example,dc=com"}},
      {"\"ada@example.com\", people", {"uid=ada,ou=people,dc=example,dc=com"}},
      // "staff" matches two units; only one of them holds a carol.
      {"carol, staff", {"uid=carol,ou=staff,o=south,dc=example,dc=com"}},
      {"bob, staff, north", {"uid=bob,ou=staff,o=north,dc=example,dc=com"}},
      // Both units hold a bob.
      {"bob, staff",
       {"uid=bob,ou=staff,o=north,dc=example,dc=com", "uid=bob,ou=staff,o=south,dc=example,dc=com"}},
      // Not found: the last tail tried, dc=com, is not in this directory.
      {"nobody, people", {}, LDAP_NO_SUCH_OBJECT},
  };
  char* attrs[] = {const_cast<char*>("cn"), nullptr};
  for (const Case& c : cases) {
    LDAPMessage* res = nullptr;
    int rc = ldap_ufn_search_ct(ld_, const_cast<char*>(c.name), attrs, 0, &res, nullptr, nullptr,
                                kFirst, kIntermediate, kPeople);
    EXPECT_EQ(rc, c.rc) << c.name;
    std::vector<std::string> got = dns(res);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(res == nullptr, c.want.empty()) << c.name;
    if (res != nullptr) {
      // The entries are followed by one search result.
      LDAPMessage* last = res;
      while (ldap_next_message(ld_, last) != nullptr) last = ldap_next_message(ld_, last);
      EXPECT_EQ(ldap_msgtype(last), LDAP_RES_SEARCH_RESULT) << c.name;
      char** cn = ldap_get_values(ld_, ldap_first_entry(ld_, res), "cn");
      EXPECT_NE(cn, nullptr) << c.name;
      ldap_value_free(cn);
    }
    ldap_msgfree(res);
  }
  // The default tags, with the "ufn last" list.
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_ufn_search_s(ld_, const_cast<char*>("alice, people"), nullptr, 0, &res),
            LDAP_SUCCESS);
  EXPECT_EQ(dns(res), std::vector<std::string>{"uid=alice,ou=people,dc=example,dc=com"});
  ldap_msgfree(res);
}

TEST_F(UfnSearch, ThePrefixAndItsTailsAreTriedInTurn) {
  ASSERT_NE(ldap_ufn_setprefix(ld_, const_cast<char*>("ou=gone, o=nowhere,dc=example,dc=com")),
            nullptr);
  size_t skip = log_lines();
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_ufn_search_ct(ld_, const_cast<char*>("alice, people"), nullptr, 0, &res, nullptr,
                               nullptr, kFirst, kIntermediate, kPeople),
            LDAP_SUCCESS);
  EXPECT_EQ(dns(res), std::vector<std::string>{"uid=alice,ou=people,dc=example,dc=com"});
  ldap_msgfree(res);
  // Not from the root (a two-part name with a prefix); the missing bases
  // first (each looked up one level, then below), then the tail that holds
  // "people".
  ldap_unbind(ld_);
  ld_ = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // slapd writes its log
  std::vector<std::string> bases = logged_bases(skip);
  ASSERT_GE(bases.size(), 3u);
  EXPECT_EQ(bases[0], "ou=gone,o=nowhere,dc=example,dc=com");
  EXPECT_NE(std::find(bases.begin(), bases.end(), "o=nowhere,dc=example,dc=com"), bases.end());
  EXPECT_EQ(bases[bases.size() - 2], "dc=example,dc=com");
  EXPECT_EQ(bases.back(), "ou=people,dc=example,dc=com");
  EXPECT_EQ(std::find(bases.begin(), bases.end(), ""), bases.end());
}

TEST_F(UfnSearch, ErrorsOfTheCall) {
  LDAP* bare = ldap_init(server().host().c_str(), 0);
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(1);
  EXPECT_EQ(ldap_ufn_search_s(bare, const_cast<char*>("alice"), nullptr, 0, &res),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_get_lderrno(bare, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_ufn_setfilter(bare, const_cast<char*>("/nonexistent/ufn.filter")), nullptr);
  ldap_unbind(bare);
  // Names that do not split.
  for (const char* name : {"", "alice,, people", "\"alice, people"}) {
    EXPECT_EQ(ldap_ufn_search_s(ld_, const_cast<char*>(name), nullptr, 0, &res), LDAP_LOCAL_ERROR)
        << name;
    EXPECT_EQ(res, nullptr);
  }
}

int stop_at_once(void* parm) {
  ++*static_cast<int*>(parm);
  return 1;
}

// Holds the suite's slapd still (SIGSTOP to its own PID) while alive, so
// that a search waits as long as the test likes; SIGCONT when it ends.
class PausedServer {
 public:
  explicit PausedServer(long pid) : pid_(static_cast<pid_t>(pid)) { ::kill(pid_, SIGSTOP); }
  ~PausedServer() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

TEST_F(UfnSearch, CancelAbandonsTheSearch) {
  LDAP* ld = open(server().host());
  ASSERT_NE(ld, nullptr);
  ASSERT_NE(ldap_ufn_setprefix(ld, const_cast<char*>("dc=example,dc=com")), nullptr);
  size_t skip = log_lines();
  PausedServer paused(server().pid());
  int calls = 0;
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_ufn_search_ct(ld, const_cast<char*>("alice, people"), nullptr, 0, &res,
                               stop_at_once, &calls, kFirst, kIntermediate, kPeople),
            LDAP_USER_CANCELLED);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(calls, 1);  // nothing more is tried once the user said stop
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_USER_CANCELLED);

  // The time limit of ldap_ufn_search_s: ten waits of 0.1 s for 1 second.
  int one = 1;
  ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &one);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_ufn_search_s(ld, const_cast<char*>("alice, people"), nullptr, 0, &res),
            LDAP_USER_CANCELLED);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(res, nullptr);
  paused.resume();
  ldap_unbind(ld);

  // slapd saw both searches abandoned.
  std::string abandons;
  for (int tries = 0; tries < 50; ++tries) {
    std::ifstream log(server().log_path());
    std::string line;
    abandons.clear();
    for (size_t i = 0; std::getline(log, line); ++i) {
      if (i >= skip && line.find("ABANDON") != std::string::npos) abandons += line + "\n";
    }
    if (std::count(abandons.begin(), abandons.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(std::count(abandons.begin(), abandons.end(), '\n'), 2) << abandons << server().log_tail(40);
}

TEST_F(UfnSearch, AllocationFailuresLeakNothing) {
  ASSERT_EQ(install_counting_hooks(), LDAP_SUCCESS);
  long found = 0;
  long points = alloc_sweep([&](long n) {
    LDAP* ld = open(server().host());
    if (ld == nullptr) return;
    if (ldap_ufn_setprefix(ld, const_cast<char*>("o=nowhere,dc=example,dc=com")) != nullptr) {
      // Bounded: a search the failure left without an answer ends here.
      int32_t limit[2] = {5, 0};
      LDAPMessage* res = nullptr;
      int rc = ldap_ufn_search_ct(ld, const_cast<char*>("alice, people"), nullptr, 0, &res,
                                  ldap_ufn_timeout, limit, kFirst, kIntermediate, kPeople);
      EXPECT_NE(rc, LDAP_USER_CANCELLED) << "failing allocation " << n;
      if (res != nullptr) {
        EXPECT_EQ(rc, LDAP_SUCCESS) << "failing allocation " << n;
        EXPECT_EQ(ldap_count_entries(ld, res), 1) << "failing allocation " << n;
        ++found;
      }
      ldap_msgfree(res);
    }
    ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(ld);
  });
  remove_hooks();
  EXPECT_GT(points, 0);
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace almanac_test
