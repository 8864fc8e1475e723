// The password modify extended operation: asks the server to change a
// user's password, checking the old one when it is given, and reads back
// the password the server generated when no new one was sent.

#include "engine/sync_wait.h"
#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/request.h"

namespace almanac {
namespace {

constexpr const char* kPasswordModifyOid = "1.3.6.1.4.1.4203.1.11.1";
constexpr ber_tag_t kUserIdentityTag = 0x80;
constexpr ber_tag_t kOldPasswordTag = 0x81;
constexpr ber_tag_t kNewPasswordTag = 0x82;
constexpr ber_tag_t kGeneratedPasswordTag = 0x80;

bool has_bytes(const struct berval* bv) noexcept {
  return bv != nullptr && bv->bv_val != nullptr && bv->bv_len != 0;
}

// Writes one optional field of the request value; empty fields are left out.
bool put_field(BerElement* ber, ber_tag_t tag, const struct berval* bv) noexcept {
  return !has_bytes(bv) || ber_printf(ber, "to", tag, bv->bv_val, bv->bv_len) != -1;
}

// Encodes the request value into a new flattened berval. Returns 0 or the
// recorded error; *out is null on failure.
int encode_request_value(LDAP* ld, const struct berval* user, const struct berval* oldpw,
                         const struct berval* newpw, struct berval** out) noexcept {
  *out = nullptr;
  BerElement* ber = nullptr;
  if (allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return record_error(ld, LDAP_NO_MEMORY);
  bool ok = ber_printf(ber, "{") != -1 && put_field(ber, kUserIdentityTag, user) &&
            put_field(ber, kOldPasswordTag, oldpw) && put_field(ber, kNewPasswordTag, newpw) &&
            ber_printf(ber, "}") != -1;
  if (!ok) {
    ber_free(ber, 1);
    return record_error(ld, LDAP_ENCODING_ERROR);
  }
  int flattened = ber_flatten(ber, out);
  ber_free(ber, 1);
  if (flattened != 0) {
    *out = nullptr;
    return record_error(ld, LDAP_NO_MEMORY);
  }
  return LDAP_SUCCESS;
}

// Reads genPasswd out of a PasswdModifyResponseValue into *genpasswd.
int decode_generated_password(LDAP* ld, const struct berval* value,
                              struct berval* genpasswd) noexcept {
  BerElement* ber = ber_init(value);
  if (ber == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  ber_len_t len = 0;
  struct berval generated = {0, nullptr};
  bool ok = ber_skip_tag(ber, &len) != LBER_ERROR &&
            ber_peek_tag(ber, &len) == kGeneratedPasswordTag &&
            ber_scanf(ber, "o}", &generated) != LBER_ERROR;
  ber_free(ber, 1);
  if (!ok) {
    mem_free(generated.bv_val);
    return record_error(ld, LDAP_DECODING_ERROR);
  }
  *genpasswd = generated;
  return LDAP_SUCCESS;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw,
                                     struct berval* newpw, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, int* msgidp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  struct berval* value = nullptr;
  // With nothing to say the request carries no value at all, not an empty
  // sequence: the server then acts on the bound user and generates one.
  if (user != nullptr || oldpw != nullptr || newpw != nullptr) {
    int rc = encode_request_value(ld, user, oldpw, newpw, &value);
    if (rc != LDAP_SUCCESS) return rc;
  }
  int rc = ldap_extended_operation(ld, kPasswordModifyOid, value, serverctrls, clientctrls, msgidp);
  ber_bvfree(value);
  return record_error(ld, rc);
}

extern "C" int LDAP_CALL ldap_parse_passwd(LDAP* ld, LDAPMessage* res, struct berval* genpasswd) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (res == nullptr || genpasswd == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  char* oid = nullptr;
  struct berval* value = nullptr;
  int rc = ldap_parse_extended_result(ld, res, &oid, &value, 0);
  if (rc != LDAP_SUCCESS) return rc;
  mem_free(oid);
  // The server's own code, recorded by the parse.
  rc = current_error(ld);
  if (rc == LDAP_SUCCESS && value != nullptr) rc = decode_generated_password(ld, value, genpasswd);
  ber_bvfree(value);
  return rc;
}

extern "C" int LDAP_CALL ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw,
                                       struct berval* newpw, struct berval* genpasswd,
                                       LDAPControl** serverctrls, LDAPControl** clientctrls) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  int msgid = -1;
  int rc = ldap_passwd(ld, user, oldpw, newpw, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage* res = nullptr;
  if (wait_for_sync_result(ld, msgid, &res) == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  // A caller that does not want the generated password still learns the
  // outcome of a change the server has already made.
  struct berval discarded = {0, nullptr};
  rc = ldap_parse_passwd(ld, res, genpasswd != nullptr ? genpasswd : &discarded);
  mem_free(discarded.bv_val);
  ldap_msgfree(res);
  return rc;
}
