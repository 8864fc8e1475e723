// The engine's own decoders: the LDAPResult that ends a response, the URLs
// of a search continuation reference, and the name and value of an
// extended response (the notice of disconnection among them). The public
// parse functions call down into them.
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
constexpr ber_tag_t kResponseNameTag = 0x8a;
constexpr ber_tag_t kResponseValueTag = 0x8b;

ber_tag_t peek(BerElement* ber) {
  ber_len_t len = 0;
  return ber_peek_tag(ber, &len);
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

int decode_reference(BerElement* ber, char*** referrals, LDAPControl*** serverctrls) noexcept {
  if (referrals != nullptr) *referrals = nullptr;
  if (serverctrls != nullptr) *serverctrls = nullptr;
  BerElement copy = ber::reader_copy(ber);
  char** urls = nullptr;
  int rc = LDAP_SUCCESS;
  if (ber_scanf(&copy, "{v", &urls) == LBER_ERROR) {
    rc = LDAP_DECODING_ERROR;
  } else if (serverctrls != nullptr) {
    rc = ber_scanf(&copy, "}") == LBER_ERROR ? LDAP_DECODING_ERROR
                                             : get_controls(&copy, serverctrls);
  }
  if (referrals != nullptr) {
    *referrals = urls;
  } else {
    ldap_value_free(urls);
  }
  return rc;
}

int parse_extended_response(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap) noexcept {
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
  return LDAP_SUCCESS;
}

ber_tag_t seek_bind_method(const BerElement* request, BerElement* reader) noexcept {
  if (request == nullptr) return LBER_DEFAULT;
  *reader = ber::reader_copy(request);
  reader->position = reader->buffer;
  ber_int_t id = 0;
  ber_int_t version = 0;
  ber_len_t length = 0;
  if (ber_scanf(reader, "{i{ix", &id, &version) == LBER_ERROR) return LBER_DEFAULT;
  return ber_peek_tag(reader, &length);
}

}  // namespace almanac
