// Server-side sorting: sort-key lists read from their text form ("-cn:rule
// sn" and the like), the sort request control that carries them and the
// sort response control that says how the sort went.

#include <cctype>

#include "controls/control_value.h"
#include "core/error_state.h"
#include "core/memory.h"

namespace almanac {
namespace {

// The OID of the sort request control.
constexpr const char* kSortRequestOid = "1.2.840.113556.1.4.473";
// The OID of the sort response control.
constexpr const char* kSortResponseOid = "1.2.840.113556.1.4.474";
constexpr ber_tag_t kOrderingRuleTag = 0x80;
constexpr ber_tag_t kReverseOrderTag = 0x81;
// This has the same value as kOrderingRuleTag, but it is used only when reading the response,
// never in a request key.
constexpr ber_tag_t kAttributeTypeTag = 0x80;

// The cast is needed because std::isspace is undefined for negative char values other than EOF.
bool is_space(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Counts runs of characters other than white space. For example, "-cn:rule sn" gives 2, which sets
// the number of keys ldap_create_sort_keylist reads.
size_t count_words(const char* text) noexcept {
  size_t words = 0;
  bool in_word = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (is_space(*p)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

// Accepts null. It frees both strings and then the key itself.
void free_key(SortKey* key) noexcept {
  if (key == nullptr) return;
  mem_free(key->attributeType);
  mem_free(key->orderingRule);
  mem_free(key);
}

// Reads one key from *cursor: leading white space and '-' signs (each
// asking for reverse order), the attribute up to white space or ':', and
// after a ':' the rule up to white space. The cursor is left just after
// the character that ended the key. Returns 0, -1 when no attribute was
// found, or LDAP_NO_MEMORY.
int read_key(const char** cursor, SortKey** out) noexcept {
  const char* p = *cursor;
  int reverse = 0;
  // Several '-' signs still mean one reversal: each one sets the flag, none toggles it.
  for (; *p != '\0' && (is_space(*p) || *p == '-'); ++p) {
    if (*p == '-') reverse = 1;
  }
  if (*p == '\0') {
    *cursor = p;
    return -1;
  }
  const char* attribute = p;
  while (*p != '\0' && !is_space(*p) && *p != ':') ++p;
  const char* attribute_end = p;
  // ":rule" alone names no attribute.
  if (attribute_end == attribute) {
    *cursor = p;
    return -1;
  }
  const char* rule = nullptr;
  const char* rule_end = nullptr;
  // A ':' followed by white space or the end gives no rule. For example, "cn: sn" yields the
  // attribute cn without a rule.
  if (*p == ':') {
    ++p;
    if (*p != '\0' && !is_space(*p)) {
      rule = p;
      while (*p != '\0' && !is_space(*p)) ++p;
      rule_end = p;
    }
  }
  // Consumes only the single character that ended the key. Any further white space is skipped by
  // the next call's leading loop. For "-cn:rule sn" the cursor is left at "sn".
  if (*p != '\0') ++p;
  *cursor = p;

  // Zeroed memory leaves orderingRule null when there is no rule, which encode_sort_keys and
  // free_key both rely on.
  auto* key = static_cast<SortKey*>(mem_calloc(1, sizeof(SortKey)));
  if (key == nullptr) return LDAP_NO_MEMORY;
  key->reverseOrder = reverse;
  key->attributeType = duplicate_bytes(attribute, static_cast<size_t>(attribute_end - attribute));
  if (rule != nullptr)
    key->orderingRule = duplicate_bytes(rule, static_cast<size_t>(rule_end - rule));
  if (key->attributeType == nullptr || (rule != nullptr && key->orderingRule == nullptr)) {
    // Releases whichever copy did succeed.
    free_key(key);
    return LDAP_NO_MEMORY;
  }
  *out = key;
  return LDAP_SUCCESS;
}

bool encode_sort_keys(BerElement* ber, const void* context) noexcept {
  // context is the null-terminated key list. Each key becomes a SEQUENCE holding the attribute,
  // then the rule under kOrderingRuleTag if there is one, then the reverse flag if it is set.
  auto* const* keys = static_cast<SortKey* const*>(context);
  if (ber_printf(ber, "{") == -1) return false;
  for (; *keys != nullptr; ++keys) {
    const SortKey* key = *keys;
    // A key without an attribute makes the encoding fail, so create_valued_control returns
    // LDAP_ENCODING_ERROR.
    if (key->attributeType == nullptr || ber_printf(ber, "{s", key->attributeType) == -1) {
      return false;
    }
    if (key->orderingRule != nullptr &&
        ber_printf(ber, "ts", kOrderingRuleTag, key->orderingRule) == -1) {
      return false;
    }
    int closed =
        key->reverseOrder != 0 ? ber_printf(ber, "tb}", kReverseOrderTag, 1) : ber_printf(ber, "}");
    if (closed == -1) return false;
  }
  // A list whose first entry is null encodes as an empty SEQUENCE.
  return ber_printf(ber, "}") != -1;
}

}  // namespace
}  // namespace almanac

using namespace almanac;

extern "C" int LDAP_CALL ldap_create_sort_keylist(SortKey*** sortKeyList, const char* string_rep) {
  if (sortKeyList == nullptr || string_rep == nullptr) return LDAP_PARAM_ERROR;
  size_t count = count_words(string_rep);
  // An empty string or one of white space only returns LDAP_PARAM_ERROR with the list set to null.
  if (count == 0) {
    *sortKeyList = nullptr;
    return LDAP_PARAM_ERROR;
  }
  // count + 1 zeroed slots: the last one stays null as the terminator, and unfilled slots stay
  // null for ldap_free_sort_keylist.
  auto** keys = static_cast<SortKey**>(mem_calloc(count + 1, sizeof(SortKey*)));
  if (keys == nullptr) return LDAP_NO_MEMORY;
  const char* cursor = string_rep;
  for (size_t i = 0; i < count; ++i) {
    // read_key writes keys[i] only on success, so after a failure every slot from i onward is
    // still null.
    int rc = read_key(&cursor, &keys[i]);
    if (rc != LDAP_SUCCESS) {
      ldap_free_sort_keylist(keys);
      *sortKeyList = nullptr;
      // rc is -1 when a word names no attribute, or LDAP_NO_MEMORY.
      return rc;
    }
  }
  *sortKeyList = keys;
  return LDAP_SUCCESS;
}

extern "C" void LDAP_CALL ldap_free_sort_keylist(SortKey** sortKeyList) {
  if (sortKeyList == nullptr) return;
  // Stops at the first null slot, so a partly filled list from ldap_create_sort_keylist is freed
  // correctly.
  for (SortKey** key = sortKeyList; *key != nullptr; ++key) free_key(*key);
  mem_free(sortKeyList);
}

extern "C" int LDAP_CALL ldap_create_sort_control(LDAP* ld, SortKey** sortKeyList,
                                                  char ctl_iscritical, LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (sortKeyList == nullptr || ctrlp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // The key list itself is the context; encode_sort_keys walks it to its null terminator.
  return create_valued_control(ld, kSortRequestOid, ctl_iscritical, encode_sort_keys, sortKeyList,
                               ctrlp);
}

extern "C" int LDAP_CALL ldap_parse_sort_control(LDAP* ld, LDAPControl** ctrls, ber_int_t* result,
                                                 char** attribute) {
  // These parameter errors are returned without being recorded in the handle.
  if (ld == nullptr || result == nullptr || attribute == nullptr) return LDAP_PARAM_ERROR;
  BerElement* ber = nullptr;
  int rc = open_response_value(ld, ctrls, kSortResponseOid, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  ber_int_t code = 0;
  char* name = nullptr;
  ber_len_t len = 0;
  ber_tag_t tag = 0;
  bool ok = ber_scanf(ber, "{i", &code) != LBER_ERROR;
  // The attribute is optional. It is read only when the next tag is kAttributeTypeTag.
  if (ok && more_elements(ber) && ber_peek_tag(ber, &len) == kAttributeTypeTag) {
    ok = ber_scanf(ber, "ta", &tag, &name) != LBER_ERROR;
  }
  // The closing read is attempted only when the earlier reads succeeded.
  ok = ok && ber_scanf(ber, "}") != LBER_ERROR;
  ber_free(ber, 1);
  if (!ok) {
    // Releases any attribute name already read. *result and *attribute are written only on
    // success.
    mem_free(name);
    return record_error(ld, LDAP_DECODING_ERROR);
  }
  *result = code;
  *attribute = name;
  return LDAP_SUCCESS;
}
