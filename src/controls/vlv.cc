// The virtual list view: a request control that asks for a window of a
// sorted result list (around an offset or around the first entry at or
// after an assertion value), and the response control that says where the
// target landed and how long the list is.

#include "controls/vlv.h"

#include <cstring>

#include "controls/control_value.h"
#include "core/error_state.h"

namespace almanac {
namespace {

constexpr const char* kVlvRequestOid = "2.16.840.1.113730.3.4.9";
constexpr const char* kVlvResponseOid = "2.16.840.1.113730.3.4.10";
constexpr ber_tag_t kByOffsetTag = 0xA0;
constexpr ber_tag_t kGreaterOrEqualTag = 0x81;

bool encode_vlv_request(BerElement* ber, const void* context) noexcept {
  const auto* request = static_cast<const VirtualListRequest*>(context);
  if (ber_printf(ber, "{ii", request->before_count, request->after_count) == -1) return false;
  if (request->assertion_value != nullptr) {
    return ber_printf(ber, "to}", kGreaterOrEqualTag, request->assertion_value,
                      static_cast<ber_len_t>(std::strlen(request->assertion_value))) != -1;
  }
  return ber_printf(ber, "t{ii}}", kByOffsetTag, request->offset, request->content_count) != -1;
}

}  // namespace

int parse_vlv_response(LDAP* ld, int version, LDAPControl** ctrls, ber_int_t* target_posp,
                       ber_int_t* list_sizep, ber_int_t* errcodep) noexcept {
  if (version < LDAP_VERSION3) return record_error(ld, LDAP_NOT_SUPPORTED);
  BerElement* ber = nullptr;
  int rc = open_response_value(ld, ctrls, kVlvResponseOid, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  ber_int_t target = 0;
  ber_int_t size = 0;
  ber_int_t code = 0;
  // A context identifier may follow the result; it is not kept.
  bool ok = ber_scanf(ber, "{iie}", &target, &size, &code) != LBER_ERROR;
  ber_free(ber, 1);
  if (!ok) return record_error(ld, LDAP_DECODING_ERROR);
  if (target_posp != nullptr) *target_posp = target;
  if (list_sizep != nullptr) *list_sizep = size;
  if (errcodep != nullptr) *errcodep = code;
  return LDAP_SUCCESS;
}

}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_virtuallist_control(LDAP* ld, VirtualListRequest* ldvlistp,
                                                         LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ldvlistp == nullptr || ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // The server cannot honour a window it does not understand, so the
  // control is always critical.
  return create_valued_control(ld, kVlvRequestOid, 1, encode_vlv_request, ldvlistp, ctrlp);
}
