// The response-control parsers that depend on the protocol version in
// effect for the handle, which only the engine knows: they pass it down to
// the controls.
#include "controls/vlv.h"
#include "engine/request.h"
#include "ldap.h"

extern "C" int LDAP_CALL ldap_parse_virtuallist_control(LDAP* ld, LDAPControl** ctrls,
                                                        ber_int_t* target_posp,
                                                        ber_int_t* list_sizep,
                                                        ber_int_t* errcodep) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return almanac::parse_vlv_response(ld, almanac::effective_version(ld), ctrls, target_posp, list_sizep,
                                     errcodep);
}
