// Reading the LDAPResult of a response: the shared decoder and the public
// parse functions, which also record the outcome in the error state (that
// is how the synchronous operations report the server's matched DN and
// text).
#include "parsing/result.h"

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
constexpr ber_tag_t kResponseNameTag = 0x8a;
constexpr ber_tag_t kResponseValueTag = 0x8b;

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

int decode_ldap_result(LDAP* ld, int msgtype, BerElement* ber, int* code_out, char** matched_out, char** text_out,
                       char*** referrals_out, LDAPControl*** controls_out) noexcept {
  if (matched_out != nullptr) *matched_out = nullptr;
  if (text_out != nullptr) *text_out = nullptr;
  if (referrals_out != nullptr) *referrals_out = nullptr;
  if (controls_out != nullptr) *controls_out = nullptr;
  if (ber == nullptr) return LDAP_DECODING_ERROR;

  // Decode from a copy of the element's record, so the message can be read
  // again later (and by several threads at once).
  BerElement copy = ber::reader_copy(ber);
  ber_int_t code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  int rc = LDAP_SUCCESS;
  if (effective_version(ld) < 2) {
    if (ber_scanf(&copy, "{ia}", &code, &text) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  } else if (ber_scanf(&copy, "{iaa", &code, &matched, &text) == LBER_ERROR) {
    rc = LDAP_DECODING_ERROR;
  } else {
    if (peek(&copy) == kReferralTag) {
      if (referrals_out != nullptr) {
        if (ber_scanf(&copy, "v", referrals_out) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      } else if (ber_scanf(&copy, "x") == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      }
    }
    if (rc == LDAP_SUCCESS && msgtype == LDAP_RES_BIND && peek(&copy) == kSaslCredentialsTag) {
      if (ber_scanf(&copy, "x") == LBER_ERROR) rc = LDAP_DECODING_ERROR;
    }
    if (rc == LDAP_SUCCESS && msgtype == LDAP_RES_EXTENDED) {
      if (peek(&copy) == kResponseNameTag && ber_scanf(&copy, "x") == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      if (rc == LDAP_SUCCESS && peek(&copy) == kResponseValueTag && ber_scanf(&copy, "x") == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      }
    }
    if (rc == LDAP_SUCCESS && controls_out != nullptr) {
      if (ber_scanf(&copy, "}") == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      } else {
        rc = get_controls(&copy, controls_out);
      }
    }
  }
  if (code_out != nullptr) *code_out = code;
  if (matched_out != nullptr) {
    *matched_out = matched;
  } else {
    mem_free(matched);
  }
  if (text_out != nullptr) {
    *text_out = text;
  } else {
    mem_free(text);
  }
  return rc;
}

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
  if (effective_version(ld) < 3) return record_error(ld, LDAP_NOT_SUPPORTED);
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;

  BerElement copy = message_reader(res);
  ber_int_t code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  char* oid = nullptr;
  struct berval* value = nullptr;
  bool ok = ber_scanf(&copy, "{iaa", &code, &matched, &text) != LBER_ERROR;
  // A referral field may stand before the response name; step over it so
  // the name and value are still found.
  ok = ok && skip_referral(&copy);
  if (ok && peek(&copy) == kResponseNameTag) ok = ber_scanf(&copy, "a", &oid) != LBER_ERROR;
  if (ok && peek(&copy) == kResponseValueTag) ok = ber_scanf(&copy, "O", &value) != LBER_ERROR;
  if (!ok) {
    mem_free(matched);
    mem_free(text);
    mem_free(oid);
    ber_bvfree(value);
    return record_error(ld, LDAP_DECODING_ERROR);
  }
  if (retoidp != nullptr) {
    *retoidp = oid;
  } else {
    mem_free(oid);
  }
  if (retdatap != nullptr) {
    *retdatap = value;
  } else {
    ber_bvfree(value);
  }
  record_error(ld, code, matched, text);
  mem_free(matched);
  mem_free(text);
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
