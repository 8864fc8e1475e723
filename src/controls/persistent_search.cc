// Persistent search: the request control that keeps a search open and asks
// for the kinds of change to report, and the entry change notification
// that comes with each changed entry.

#include "controls/control_value.h"
#include "core/error_state.h"
#include "core/memory.h"

namespace almanac {
namespace {

// The OID of the persistent search request control.
constexpr const char* kPersistentSearchOid = "2.16.840.1.113730.3.4.3";
// The OID of the entry change notification control, which comes with each changed entry.
constexpr const char* kEntryChangeOid = "2.16.840.1.113730.3.4.7";
// Any bit in changetypes outside this mask makes ldap_create_persistentsearch_control fail with
// LDAP_PARAM_ERROR.
constexpr int kAllChangeTypes = LDAP_CHANGETYPE_ANY;
// The tag of an INTEGER. It tells an optional change number apart from anything else that follows
// the change type.
constexpr ber_tag_t kIntegerTag = 0x02;

// Bundles the three arguments so that they travel through the single context pointer of
// create_valued_control.
struct PersistentSearchRequest {
  int change_types;
  int changes_only;
  int return_entry_changes;
};

bool encode_persistent_search(BerElement* ber, const void* context) noexcept {
  const auto* request = static_cast<const PersistentSearchRequest*>(context);
  // The two flags go out as BOOLEANs: any nonzero int is encoded as true.
  return ber_printf(ber, "{ibb}", request->change_types, request->changes_only,
                    request->return_entry_changes) != -1;
}

// Decodes a notification; on success *previous_dn holds the renamed
// entry's former DN (or null) for the caller to keep or free.
bool decode_entry_change(BerElement* ber, ber_int_t* change_type, char** previous_dn,
                         bool want_number, bool* number_present, ber_int_t* number) noexcept {
  // Reads the enumerated change type and leaves the SEQUENCE open.
  if (ber_scanf(ber, "{e", change_type) == LBER_ERROR) return false;
  // The former DN is read, as an allocated string, only for a rename. For any other change type
  // *previous_dn keeps the caller's null.
  if (*change_type == LDAP_CHANGETYPE_MODDN && ber_scanf(ber, "a", previous_dn) == LBER_ERROR) {
    return false;
  }
  *number_present = false;
  ber_len_t len = 0;
  // The change number is looked for only when the caller wants it. A failed read of it reports the
  // number as absent rather than failing the decode.
  if (want_number && more_elements(ber) && ber_peek_tag(ber, &len) == kIntegerTag) {
    *number_present = ber_scanf(ber, "i", number) != LBER_ERROR;
  }
  return true;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_persistentsearch_control(LDAP* ld, int changetypes,
                                                              int changesonly, int return_echg_ctls,
                                                              char ctl_iscritical,
                                                              LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // For example, changetypes with a bit set beyond LDAP_CHANGETYPE_ANY is refused before anything
  // is allocated.
  if (ctrlp == nullptr || (changetypes & ~kAllChangeTypes) != 0) {
    return record_error(ld, LDAP_PARAM_ERROR);
  }
  PersistentSearchRequest request{changetypes, changesonly, return_echg_ctls};
  return create_valued_control(ld, kPersistentSearchOid, ctl_iscritical, encode_persistent_search,
                               &request, ctrlp);
}

extern "C" int LDAP_CALL ldap_parse_entrychange_control(LDAP* ld, LDAPControl** ctrls,
                                                        int* chgtypep, char** prevdnp,
                                                        int* chgnumpresentp, ber_int_t* chgnump) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  BerElement* ber = nullptr;
  int rc = open_response_value(ld, ctrls, kEntryChangeOid, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  ber_int_t change_type = 0;
  char* previous_dn = nullptr;
  bool number_present = false;
  ber_int_t number = 0;
  // want_number is true only when the caller passed a place for the number.
  bool ok = decode_entry_change(ber, &change_type, &previous_dn, chgnump != nullptr,
                                &number_present, &number);
  ber_free(ber, 1);
  if (!ok) {
    // Releases any former DN already read before the failure.
    mem_free(previous_dn);
    return record_error(ld, LDAP_DECODING_ERROR);
  }
  if (chgtypep != nullptr) *chgtypep = change_type;
  if (prevdnp != nullptr) {
    *prevdnp = previous_dn;
  } else {
    // The caller did not ask for the former DN, so it is released here.
    mem_free(previous_dn);
  }
  if (chgnump != nullptr) {
    if (number_present) *chgnump = number;
    // chgnumpresentp is written only when chgnump is given. When the number is absent, *chgnump is
    // left unchanged.
    if (chgnumpresentp != nullptr) *chgnumpresentp = number_present ? 1 : 0;
  }
  // Success is recorded as well, so the handle's error state reads 0 afterwards.
  return record_error(ld, LDAP_SUCCESS);
}
