// The public parse functions of a response's LDAPResult, on the engine's
// decoders (engine/decode.h); they also record the outcome in the error
// state (that is how the synchronous operations report the server's matched
// DN and text).
#include "engine/decode.h"

#include "ber/element.h"
#include "controls/control.h"
#include "core/error_state.h"
#include "core/memory.h"
#include "engine/message.h"
#include "engine/request.h"

namespace almanac {
namespace {

constexpr ber_tag_t kReferralTag = 0xa3;
constexpr ber_tag_t kSaslCredentialsTag = 0x87;

ber_tag_t peek(BerElement* ber) {
  ber_len_t len = 0;
  return ber_peek_tag(ber, &len);
}

bool is_entry_or_reference(const LDAPMessage* m) {
  return m->msgtype == LDAP_RES_SEARCH_ENTRY || m->msgtype == LDAP_RES_SEARCH_REFERENCE;
}

// Steps over a referral field, if the next element is one. False when it
// is there but cannot be skipped.
bool skip_referral(BerElement* ber) {
  if (peek(ber) != kReferralTag) return true;
  return ber_scanf(ber, "x") != LBER_ERROR;
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp,
                                           char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                                           int freeit) {
  using namespace almanac;
  if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
  LDAPMessage* m = res;
  while (m != nullptr && is_entry_or_reference(m)) m = m->chain;
  if (m == nullptr) return record_error(ld, LDAP_NO_RESULTS_RETURNED);

  int code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  BerElement reader = message_reader(m);
  int rc = decode_ldap_result(ld, m->msgtype, &reader, &code, &matched, &text, referralsp, serverctrlsp);
  if (rc == LDAP_SUCCESS) {
    if (errcodep != nullptr) *errcodep = code;
    // The caller's copies are separate from the error state's, so freeing
    // one leaves the other valid.
    if (matcheddnp != nullptr) *matcheddnp = duplicate_string(matched);
    if (errmsgp != nullptr) *errmsgp = duplicate_string(text);
    for (LDAPMessage* k = m->chain; k != nullptr; k = k->chain) {
      if (!is_entry_or_reference(k)) {
        rc = LDAP_MORE_RESULTS_TO_RETURN;
        break;
      }
    }
  }
  if (freeit != 0) ldap_msgfree(res);
  if (rc == LDAP_SUCCESS || rc == LDAP_MORE_RESULTS_TO_RETURN) {
    record_error(ld, rc != LDAP_SUCCESS ? rc : code, matched, text);
  } else {
    record_error(ld, rc);
  }
  mem_free(matched);
  mem_free(text);
  return rc;
}

extern "C" int LDAP_CALL ldap_result2error(LDAP* ld, LDAPMessage* res, int freeit) {
  int code = 0;
  int rc = ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, nullptr, freeit);
  return rc == LDAP_SUCCESS ? code : rc;
}

extern "C" int LDAP_CALL ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp,
                                                    struct berval** retdatap, int freeit) {
  using namespace almanac;
  if (ld == nullptr || res == nullptr || res->msgtype != LDAP_RES_EXTENDED) return LDAP_PARAM_ERROR;
  int rc = parse_extended_response(ld, res, retoidp, retdatap);
  if (rc != LDAP_SUCCESS) return rc;
  if (freeit != 0) ldap_msgfree(res);
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_parse_sasl_bind_result(LDAP* ld, LDAPMessage* res, struct berval** servercredp,
                                                     int freeit) {
  using namespace almanac;
  if (ld == nullptr || res == nullptr || res->msgtype != LDAP_RES_BIND) return LDAP_PARAM_ERROR;
  if (effective_version(ld) < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  if (servercredp != nullptr) *servercredp = nullptr;

  BerElement copy = message_reader(res);
  ber_int_t code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  bool ok = ber_scanf(&copy, "{iaa", &code, &matched, &text) != LBER_ERROR;
  // Step over a referral field so that credentials after it are found.
  ok = ok && skip_referral(&copy);
  if (ok && peek(&copy) == kSaslCredentialsTag) {
    if (servercredp != nullptr) {
      ok = ber_get_stringal(&copy, servercredp) != LBER_ERROR;
    } else {
      // Nobody asked for the credentials: they are not written anywhere.
      ok = ber_scanf(&copy, "x") != LBER_ERROR;
    }
  }
  if (freeit != 0) ldap_msgfree(res);
  int recorded = ok ? code : LDAP_DECODING_ERROR;
  record_error(ld, recorded, matched, text);
  mem_free(matched);
  mem_free(text);
  return recorded == LDAP_DECODING_ERROR ? LDAP_DECODING_ERROR : LDAP_SUCCESS;
}
