// Helpers for the tests of the library's controls: a handle to create and
// parse with, the bytes of a control's value, and response control lists
// built from raw values.
#ifndef ALMANAC_TESTS_UNIT_CONTROLS_CONTROL_TEST_UTIL_H
#define ALMANAC_TESTS_UNIT_CONTROLS_CONTROL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "support/ber_bytes.h"

namespace almanac_test {

// The value of a control as bytes.
inline std::string value_of(const LDAPControl* c) {
  return std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len);
}

// A null-terminated response list whose controls point at the strings
// held here (nothing to free).
class ResponseList {
 public:
  ResponseList& add(const std::string& oid, const std::string& value, bool has_value = true) {
    auto& e = entries_.emplace_back();
    e.oid = oid;
    e.value = value;
    e.has_value = has_value;
    return *this;
  }
  LDAPControl** get() {
    controls_.clear();
    pointers_.clear();
    controls_.reserve(entries_.size());
    for (Entry& e : entries_) {
      LDAPControl c;
      c.ldctl_oid = e.oid.data();
      c.ldctl_value.bv_val = e.has_value ? e.value.data() : nullptr;
      c.ldctl_value.bv_len = static_cast<ber_len_t>(e.value.size());
      c.ldctl_iscritical = 0;
      controls_.push_back(c);
    }
    for (LDAPControl& c : controls_) pointers_.push_back(&c);
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  struct Entry {
    std::string oid;
    std::string value;
    bool has_value = true;
  };
  std::vector<Entry> entries_;
  std::vector<LDAPControl> controls_;
  std::vector<LDAPControl*> pointers_;
};

// A version-3 handle that is never connected, for creating and parsing.
class ControlFamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  void TearDown() override {
    ldap_set_lderrno(ld_, LDAP_SUCCESS, nullptr, nullptr);
    ldap_unbind(ld_);
  }
  int error() { return ldap_get_lderrno(ld_, nullptr, nullptr); }
  // Puts a marker code in the error state, to see whether a call leaves it.
  void mark() { ldap_set_lderrno(ld_, LDAP_OTHER, nullptr, nullptr); }

  LDAP* ld_ = nullptr;
};

inline std::string str(const Bytes& b) { return ber::str(b); }

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_UNIT_CONTROLS_CONTROL_TEST_UTIL_H
