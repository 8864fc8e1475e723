// Control records and their wire form: building a control from an encoded
// value, writing a request's controls, reading a response's controls,
// copying lists, and the exported free and find functions.

#include "controls/control.h"

#include <cstring>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"

namespace almanac {

namespace {

constexpr ber_tag_t kBooleanTag = 0x01;
constexpr ber_tag_t kOctetStringTag = 0x04;

void free_control_list(LDAPControl** list) noexcept { ldap_controls_free(list); }

// Encodes one Control SEQUENCE: the OID, the criticality only when set, the
// value whenever it has bytes (an empty value with a non-null pointer is
// still written, since it differs on the wire from no value).
bool encode_one_control(BerElement* ber, const LDAPControl* control) noexcept {
  if (control->ldctl_oid == nullptr) return false;
  if (ber_printf(ber, "{s", control->ldctl_oid) == -1) return false;
  if (control->ldctl_iscritical != 0 && ber_printf(ber, "b", 1) == -1) return false;
  if (control->ldctl_value.bv_val != nullptr &&
      ber_printf(ber, "o", control->ldctl_value.bv_val, control->ldctl_value.bv_len) == -1) {
    return false;
  }
  return ber_printf(ber, "}") != -1;
}

// Writes the Controls element for list under the handle's controls lock.
int encode_control_list(LDAP* ld, int version, LDAPControl** list, BerElement* ber) noexcept {
  HandleLock guard(ld, LOCK_CONTROLS);
  if (list == nullptr) list = ld->server_controls;
  if (list == nullptr || list[0] == nullptr) return LDAP_SUCCESS;

  if (version < LDAP_VERSION3) {
    // Version 2 has no controls: optional ones are silently dropped, but a
    // critical one would change the meaning of the request.
    for (LDAPControl** c = list; *c != nullptr; ++c) {
      if ((*c)->ldctl_iscritical != 0) return LDAP_NOT_SUPPORTED;
    }
    return LDAP_SUCCESS;
  }

  if (ber_printf(ber, "t{", kControlsTag) == -1) return LDAP_ENCODING_ERROR;
  for (LDAPControl** c = list; *c != nullptr; ++c) {
    if (!encode_one_control(ber, *c)) return LDAP_ENCODING_ERROR;
  }
  if (ber_printf(ber, "}") == -1) return LDAP_ENCODING_ERROR;
  return LDAP_SUCCESS;
}

// Reads the fields of one Control whose SEQUENCE header has already been
// consumed; control_end is the read offset just past that SEQUENCE.
// Optional fields are looked for only inside the Control, so a Control
// holding only its OID never borrows a tag from its successor, and unknown
// trailing elements inside a Control are stepped over.
int decode_one_control(BerElement* ber, ber_len_t control_end, LDAPControl* control) noexcept {
  if (ber_scanf(ber, "a", &control->ldctl_oid) == LBER_ERROR) return LDAP_DECODING_ERROR;

  ber_len_t position = 0;
  ber_len_t len = 0;
  if (ber_get_option(ber, BER_OPTION_POSITION, &position) != 0) return LDAP_DECODING_ERROR;
  if (position < control_end && ber_peek_tag(ber, &len) == kBooleanTag) {
    ber_int_t critical = 0;
    if (ber_scanf(ber, "b", &critical) == LBER_ERROR) return LDAP_DECODING_ERROR;
    control->ldctl_iscritical = static_cast<char>(critical & 0xFF);
    if (ber_get_option(ber, BER_OPTION_POSITION, &position) != 0) return LDAP_DECODING_ERROR;
  }
  if (position < control_end && ber_peek_tag(ber, &len) == kOctetStringTag) {
    if (ber_scanf(ber, "o", &control->ldctl_value) == LBER_ERROR) {
      control->ldctl_value.bv_len = 0;
      control->ldctl_value.bv_val = nullptr;
      return LDAP_DECODING_ERROR;
    }
    if (ber_get_option(ber, BER_OPTION_POSITION, &position) != 0) return LDAP_DECODING_ERROR;
  }
  if (position > control_end) return LDAP_DECODING_ERROR;
  if (position < control_end && ber_set_option(ber, BER_OPTION_POSITION, &control_end) != 0) {
    return LDAP_DECODING_ERROR;
  }
  return LDAP_SUCCESS;
}

// Makes room for one more control and the terminating null: the array
// grows by five entries whenever the count reaches its capacity minus one.
bool reserve_control_slot(LDAPControl*** list, size_t count, size_t* capacity) noexcept {
  if (count + 1 < *capacity) return true;
  size_t grown = *capacity + 5;
  void* p = mem_realloc(*list, grown * sizeof(LDAPControl*));
  if (p == nullptr) return false;
  *list = static_cast<LDAPControl**>(p);
  (*list)[count] = nullptr;  // the list stays terminated whatever fails next
  *capacity = grown;
  return true;
}

int decode_control_list(BerElement* ber, LDAPControl*** out) noexcept {
  ber_len_t len = 0;
  char* last = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  LDAPControl** list = nullptr;

  ber_tag_t tag = ber_first_element(ber, &len, &last);
  while (tag != LBER_END_OF_ELEMENTS) {
    if (tag == LBER_ERROR) {
      free_control_list(list);
      return LDAP_DECODING_ERROR;
    }
    if (!reserve_control_slot(&list, count, &capacity)) {
      free_control_list(list);
      return LDAP_NO_MEMORY;
    }
    auto* control = static_cast<LDAPControl*>(mem_calloc(1, sizeof(LDAPControl)));
    if (control == nullptr) {
      free_control_list(list);
      return LDAP_NO_MEMORY;
    }
    list[count++] = control;
    list[count] = nullptr;

    // A Control whose length runs past the message is refused before any of
    // its fields is read.
    ber_len_t control_len = 0;
    ber_len_t start = 0;
    ber_len_t left = 0;
    if (ber_skip_tag(ber, &control_len) == LBER_ERROR ||
        ber_get_option(ber, BER_OPTION_POSITION, &start) != 0 ||
        ber_get_option(ber, BER_OPTION_BYTES_LEFT, &left) != 0 || control_len > left) {
      free_control_list(list);
      return LDAP_DECODING_ERROR;
    }
    int rc = decode_one_control(ber, start + control_len, control);
    if (rc != LDAP_SUCCESS) {
      free_control_list(list);
      return rc;
    }
    tag = ber_next_element(ber, &len, last);
  }
  *out = list;
  return LDAP_SUCCESS;
}

}  // namespace

int build_control(const char* oid, BerElement* value, int free_value, char iscritical,
                  LDAPControl** out) noexcept {
  struct berval* flat = nullptr;
  if (value != nullptr) {
    int rc = ber_flatten(value, &flat);
    if (free_value != 0) ber_free(value, 1);
    if (rc == -1) {
      *out = nullptr;
      return LDAP_NO_MEMORY;
    }
  }

  auto* control = static_cast<LDAPControl*>(mem_calloc(1, sizeof(LDAPControl)));
  char* oid_copy = control != nullptr ? duplicate_string(oid) : nullptr;
  if (control == nullptr || (oid != nullptr && oid_copy == nullptr)) {
    mem_free(control);
    ber_bvfree(flat);
    *out = nullptr;
    return LDAP_NO_MEMORY;
  }
  control->ldctl_oid = oid_copy;
  control->ldctl_iscritical = iscritical;
  if (flat != nullptr) {
    // The control takes the flattened bytes; only the berval record goes.
    control->ldctl_value = *flat;
    flat->bv_val = nullptr;
    ber_bvfree(flat);
  }
  *out = control;
  return LDAP_SUCCESS;
}

int put_controls_for_version(LDAP* ld, int version, LDAPControl** list, int close_message,
                             BerElement* ber) noexcept {
  int rc = encode_control_list(ld, version, list, ber);
  if (rc == LDAP_SUCCESS && close_message != 0 && ber_printf(ber, "}") == -1) {
    rc = LDAP_ENCODING_ERROR;
  }
  if (rc != LDAP_SUCCESS) record_error(ld, rc);
  return rc;
}

int get_controls(BerElement* ber, LDAPControl*** out) noexcept {
  *out = nullptr;
  ber_len_t left = 0;
  if (ber_get_option(ber, BER_OPTION_BYTES_LEFT, &left) != 0) return LDAP_DECODING_ERROR;
  if (left == 0) return LDAP_SUCCESS;

  ber_len_t len = 0;
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) return LDAP_DECODING_ERROR;
  if (tag != kControlsTag) return LDAP_SUCCESS;
  return decode_control_list(ber, out);
}

int get_response_controls(BerElement* ber, LDAPControl*** out) noexcept {
  if (ber == nullptr) {
    *out = nullptr;
    return LDAP_DECODING_ERROR;
  }
  ber_len_t len = 0;
  for (;;) {
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == kControlsTag || tag == LBER_DEFAULT) break;
    ber_len_t left = 0;
    if (ber_skip_tag(ber, &len) == LBER_ERROR ||
        ber_get_option(ber, BER_OPTION_BYTES_LEFT, &left) != 0)
      break;
    // A length that runs past the message ends the skipping at its end.
    ber_len_t step = len < left ? len : left;
    ber_len_t position = 0;
    if (ber_get_option(ber, BER_OPTION_POSITION, &position) != 0) break;
    position += step;
    if (ber_set_option(ber, BER_OPTION_POSITION, &position) != 0) break;
  }
  return get_controls(ber, out);
}

int copy_control(LDAPControl* destination, const LDAPControl* source) noexcept {
  if (destination == nullptr || source == nullptr) return LDAP_PARAM_ERROR;
  destination->ldctl_iscritical = source->ldctl_iscritical;
  destination->ldctl_oid = duplicate_string(source->ldctl_oid);
  if (source->ldctl_oid != nullptr && destination->ldctl_oid == nullptr) return LDAP_NO_MEMORY;
  destination->ldctl_value.bv_len = 0;
  destination->ldctl_value.bv_val = nullptr;
  if (source->ldctl_value.bv_val != nullptr && source->ldctl_value.bv_len != 0) {
    auto* bytes = static_cast<char*>(mem_alloc(source->ldctl_value.bv_len));
    if (bytes == nullptr) {
      mem_free(destination->ldctl_oid);
      destination->ldctl_oid = nullptr;
      return LDAP_NO_MEMORY;
    }
    std::memcpy(bytes, source->ldctl_value.bv_val, source->ldctl_value.bv_len);
    destination->ldctl_value.bv_val = bytes;
    destination->ldctl_value.bv_len = source->ldctl_value.bv_len;
  }
  return LDAP_SUCCESS;
}

int copy_controls(LDAP* ld, LDAPControl*** destination, LDAPControl** source) noexcept {
  ldap_controls_free(*destination);
  *destination = nullptr;
  if (source == nullptr || source[0] == nullptr) return 0;

  size_t n = 0;
  while (source[n] != nullptr) ++n;
  auto* list = static_cast<LDAPControl**>(mem_calloc(n + 1, sizeof(LDAPControl*)));
  if (list == nullptr) {
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    auto* control = static_cast<LDAPControl*>(mem_calloc(1, sizeof(LDAPControl)));
    if (control == nullptr || copy_control(control, source[i]) != LDAP_SUCCESS) {
      mem_free(control);
      ldap_controls_free(list);
      record_error(ld, LDAP_NO_MEMORY);
      return -1;
    }
    list[i] = control;
  }
  *destination = list;
  return 0;
}

}  // namespace almanac

extern "C" void LDAP_CALL ldap_control_free(LDAPControl* control) {
  if (control == nullptr) return;
  almanac::mem_free(control->ldctl_oid);
  almanac::mem_free(control->ldctl_value.bv_val);
  almanac::mem_free(control);
}

extern "C" void LDAP_CALL ldap_controls_free(LDAPControl** controls) {
  if (controls == nullptr) return;
  for (LDAPControl** c = controls; *c != nullptr; ++c) ldap_control_free(*c);
  almanac::mem_free(controls);
}

extern "C" LDAPControl* LDAP_CALL ldap_find_control(const char* oid, LDAPControl** controls) {
  return ldap_control_find(oid, controls, nullptr);
}

extern "C" LDAPControl* LDAP_CALL ldap_control_find(const char* oid, LDAPControl** ctrls,
                                                    LDAPControl*** nextctrlp) {
  if (oid == nullptr || ctrls == nullptr) return nullptr;
  for (LDAPControl** c = ctrls; *c != nullptr; ++c) {
    if ((*c)->ldctl_oid != nullptr && std::strcmp((*c)->ldctl_oid, oid) == 0) {
      if (nextctrlp != nullptr) *nextctrlp = c + 1;
      return *c;
    }
  }
  return nullptr;
}

extern "C" int LDAP_CALL ldap_control_create(const char* oid, int iscritical, struct berval* value,
                                             int dupval, LDAPControl** ctrlp) {
  using namespace almanac;
  if (ctrlp == nullptr) return LDAP_PARAM_ERROR;
  *ctrlp = nullptr;
  if (oid == nullptr) return LDAP_PARAM_ERROR;
  auto* control = static_cast<LDAPControl*>(mem_calloc(1, sizeof(LDAPControl)));
  char* oid_copy = control != nullptr ? duplicate_string(oid) : nullptr;
  char* bytes = nullptr;
  const bool has_value = value != nullptr && value->bv_val != nullptr;
  if (has_value && dupval != 0 && oid_copy != nullptr) bytes = duplicate_bytes(value->bv_val, value->bv_len);
  if (control == nullptr || oid_copy == nullptr || (has_value && dupval != 0 && bytes == nullptr)) {
    mem_free(bytes);
    mem_free(oid_copy);
    mem_free(control);
    return LDAP_NO_MEMORY;
  }
  control->ldctl_oid = oid_copy;
  control->ldctl_iscritical = iscritical != 0 ? 1 : 0;
  if (has_value) {
    control->ldctl_value.bv_len = value->bv_len;
    control->ldctl_value.bv_val = dupval != 0 ? bytes : value->bv_val;
  }
  *ctrlp = control;
  return LDAP_SUCCESS;
}
