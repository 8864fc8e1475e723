// Loading and unloading the shared library, as a PAM module or a plug-in
// host does once per session: 100 times dlopen, an ldaps connection with a
// setting on the defaults, dlclose. The library must really go (it is no
// longer mapped), come back working, and leave nothing behind: no block
// for LeakSanitizer or valgrind (they check at exit), and a resident size
// that stays flat. This program does not link the library, so that
// dlclose can unload it.

#include <dlfcn.h>
#include <ldap.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/slapd_fixture.h"

namespace {

using almanac_test::SlapdServer;

struct Api {
  decltype(&ldap_initialize) initialize;
  decltype(&ldap_set_option) set_option;
  decltype(&ldap_get_option) get_option;
  decltype(&ldap_simple_bind_s) simple_bind_s;
  decltype(&ldap_unbind_ext_s) unbind_ext_s;
  decltype(&ldap_memfree) memfree;
};

template <typename T>
bool bind_symbol(void* lib, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(lib, name));
  return *out != nullptr;
}

bool library_is_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libalmanac.so") != std::string::npos) return true;
  }
  return false;
}

// Under valgrind (which keeps every loaded object's debugging information)
// or a sanitizer (which holds freed memory back) the resident size says
// nothing about the library; their own leak checks stand in for it.
bool resident_size_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  const char* preload = std::getenv("LD_PRELOAD");
  return preload == nullptr || std::strstr(preload, "valgrind") == nullptr;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class UnloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SlapdServer();
    server_->options().tls.enabled = true;
    if (!server_->start()) error_ = server_->error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static SlapdServer* server_;
  static std::string error_;
};

SlapdServer* UnloadTest::server_ = nullptr;
std::string UnloadTest::error_;

// One session: load, connect over ldaps with the certificate checked,
// bind, read the protocol, unbind, unload. Returns "" or what went wrong.
std::string one_session(const SlapdServer& s) {
  void* lib = dlopen(ALMANAC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::string("dlopen: ") + dlerror();
  Api api{};
  std::string why;
  if (!bind_symbol(lib, "ldap_initialize", &api.initialize) || !bind_symbol(lib, "ldap_set_option", &api.set_option) ||
      !bind_symbol(lib, "ldap_get_option", &api.get_option) ||
      !bind_symbol(lib, "ldap_simple_bind_s", &api.simple_bind_s) ||
      !bind_symbol(lib, "ldap_unbind_ext_s", &api.unbind_ext_s) || !bind_symbol(lib, "ldap_memfree", &api.memfree)) {
    why = "a symbol is missing";
  } else {
    // Settings on the defaults: strings the library keeps for the process.
    std::string ca = s.pki_dir() + "/ca.crt";
    api.set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
    api.set_option(nullptr, LDAP_OPT_DEFBASE, s.base_dn().c_str());
    int hard = LDAP_OPT_X_TLS_HARD;
    api.set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard);
    LDAP* ld = nullptr;
    int rc = api.initialize(&ld, s.ldaps_url().c_str());
    if (rc != LDAP_SUCCESS) {
      why = "ldap_initialize: " + std::to_string(rc);
    } else {
      rc = api.simple_bind_s(ld, "", "");
      char* version = nullptr;
      if (rc != LDAP_SUCCESS) {
        why = "bind: " + std::to_string(rc);
      } else if (api.get_option(ld, LDAP_OPT_X_TLS_VERSION, &version) != 0 || version == nullptr) {
        why = "no TLS session";
      }
      api.memfree(version);
      api.unbind_ext_s(ld, nullptr, nullptr);
    }
  }
  if (dlclose(lib) != 0) return std::string("dlclose: ") + dlerror();
  return why;
}

TEST_F(UnloadTest, HundredLoadsWithAnLdapsSessionEachLeaveNothingBehind) {
  ASSERT_TRUE(error_.empty()) << error_;
  ASSERT_FALSE(library_is_mapped());
  long settled = 0;
  for (int cycle = 1; cycle <= 100; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(one_session(*server_), "");
    ASSERT_FALSE(library_is_mapped()) << "dlclose left the library loaded";
    // The first sessions load OpenSSL's and the system's own tables for
    // good; from then on nothing may grow.
    if (cycle == 20) settled = resident_kib();
  }
  long grown = resident_kib() - settled;
  if (resident_size_is_meaningful()) {
    EXPECT_LT(grown, 1024) << "resident size grew by " << grown << " KiB over 80 loads";
  }
}

}  // namespace
