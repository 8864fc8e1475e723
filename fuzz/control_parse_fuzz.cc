// Feeds server-made bytes to the response-control parsers. The first input
// byte picks the parser (sort, virtual list view, entry change,
// authorization identity, password policy, account usability, or the
// sort-key text reader); the rest is the control's value, held in a block
// of exactly its size so that any read past it is caught. Every parse must
// succeed or give its documented code, and nothing it hands out may be
// longer than the value.

#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

LDAP* handle() {
  static LDAP* ld = [] {
    LDAP* h = ldap_init("127.0.0.1", 389);
    int version = LDAP_VERSION3;
    ldap_set_option(h, LDAP_OPT_PROTOCOL_VERSION, &version);
    return h;
  }();
  return ld;
}

void expect(bool ok) {
  if (!ok) std::abort();
}

void check_string(char* s, size_t limit) {
  if (s == nullptr) return;
  expect(std::strlen(s) <= limit);
  ldap_memfree(s);
}

bool parse_code(int rc) { return rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  LDAP* ld = handle();
  size_t len = size - 1;
  std::unique_ptr<char[]> value(new char[len > 0 ? len : 1]);
  if (len > 0) std::memcpy(value.get(), data + 1, len);

  static const char* const kOids[] = {LDAP_CONTROL_SORTRESPONSE, LDAP_CONTROL_VLVRESPONSE,
                                      LDAP_CONTROL_ENTRYCHANGE,  LDAP_CONTROL_AUTHZID_RES,
                                      LDAP_CONTROL_PASSWORDPOLICY, LDAP_CONTROL_ACCOUNT_USABLE};
  int which = data[0] % 7;
  if (which == 6) {
    // The sort-key text reader: the value as text.
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), value.get(), len);
    text[len] = '\0';
    SortKey** keys = nullptr;
    int rc = ldap_create_sort_keylist(&keys, text.get());
    expect(rc == LDAP_SUCCESS || rc == LDAP_PARAM_ERROR || rc == -1);
    expect((rc == LDAP_SUCCESS) == (keys != nullptr));
    for (SortKey** k = keys; k != nullptr && *k != nullptr; ++k) {
      expect(std::strlen((*k)->attributeType) > 0 && std::strlen((*k)->attributeType) <= len);
      expect((*k)->orderingRule == nullptr || std::strlen((*k)->orderingRule) <= len);
    }
    ldap_free_sort_keylist(keys);
    return 0;
  }

  LDAPControl control;
  control.ldctl_oid = const_cast<char*>(kOids[which]);
  control.ldctl_value.bv_val = value.get();
  control.ldctl_value.bv_len = static_cast<ber_len_t>(len);
  control.ldctl_iscritical = 0;
  LDAPControl* list[] = {&control, nullptr};

  switch (which) {
    case 0: {
      ber_int_t result = 0;
      char* attribute = nullptr;
      expect(parse_code(ldap_parse_sort_control(ld, list, &result, &attribute)));
      check_string(attribute, len);
      break;
    }
    case 1: {
      ber_int_t target = 0, count = 0, result = 0;
      expect(parse_code(ldap_parse_virtuallist_control(ld, list, &target, &count, &result)));
      break;
    }
    case 2: {
      int type = 0, present = 0;
      char* previous = nullptr;
      ber_int_t number = 0;
      int rc = ldap_parse_entrychange_control(ld, list, &type, &previous, &present, &number);
      expect(parse_code(rc));
      expect(rc == LDAP_SUCCESS || previous == nullptr);
      check_string(previous, len);
      break;
    }
    case 3: {
      char* authzid = nullptr;
      expect(ldap_parse_authzid_control(ld, list, &authzid) == LDAP_SUCCESS);
      check_string(authzid, len);
      break;
    }
    case 4: {
      int expire = 0, grace = 0, error = 0;
      expect(parse_code(ldap_parse_passwordpolicy_control_ext(ld, list, &expire, &grace, &error)));
      expect(ldap_passwordpolicy_err2txt(error) != nullptr);
      break;
    }
    default: {
      UserStatus status;
      expect(parse_code(ldap_parse_userstatus_control(ld, list, &status)));
      break;
    }
  }
  ldap_set_lderrno(ld, LDAP_SUCCESS, nullptr, nullptr);
  return 0;
}
