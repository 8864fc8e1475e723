// The table of result codes and their messages, and ldap_err2string.

#include <cstddef>

#include "core/error_state.h"

namespace almanac {

namespace {

// One row of the result-code table, pairing a code with its constant message. The row with code -1
// and a null message ends the table, and every loop below stops on that code rather than on the
// array length.
struct ErrorEntry {
  int code;
  const char* message;
};

// In ascending code order, closed by -1. Lookups scan it from the start.
constexpr ErrorEntry kErrorTable[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Authentication method not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS_REFERRAL, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral received"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administrative limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Unavailable critical extension"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_SORT_CONTROL_MISSING, "Sort Control is missing"},
    {LDAP_OFFSET_RANGE_ERROR, "Search results exceed the range specified by the offsets"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple servers"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Can't connect to the LDAP server"},
    {LDAP_NOT_SUPPORTED, "Not supported by this version of the LDAP protocol"},
    {LDAP_CONTROL_NOT_FOUND, "Requested LDAP control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More results to return"},
    {LDAP_CLIENT_LOOP, "Client detected loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral hop limit exceeded"},
    {-1, nullptr},
};

// Sixty-one codes plus the closing -1 row make 62 rows, so adding or removing a code without
// changing this count stops the build.
static_assert(sizeof kErrorTable / sizeof kErrorTable[0] == 62, "61 codes and the closing entry");

// Pins the published numbers that programs compiled against other
// headers rely on.
static_assert(LDAP_SUCCESS == 0 && LDAP_REFERRAL == 10 && LDAP_SASL_BIND_IN_PROGRESS == 14);
static_assert(LDAP_NO_SUCH_OBJECT == 32 && LDAP_INVALID_CREDENTIALS == 49 && LDAP_OTHER == 80);
static_assert(LDAP_SERVER_DOWN == 81 && LDAP_PARAM_ERROR == 89 && LDAP_NO_MEMORY == 90);
static_assert(LDAP_REFERRAL_LIMIT_EXCEEDED == 97);

// Evaluated at compile time. From row 1 up to the -1 row, each code must be strictly greater than
// the row before it, so a duplicate or a misplaced row fails. For example,
// LDAP_INVALID_CREDENTIALS (49) placed before LDAP_NO_SUCH_OBJECT (32) would fail. The closing -1
// is never compared, because the loop stops on it.
constexpr bool table_is_ascending() {
  for (size_t i = 1; kErrorTable[i].code != -1; ++i) {
    if (kErrorTable[i].code <= kErrorTable[i - 1].code) return false;
  }
  return true;
}
static_assert(table_is_ascending(), "result-code table must stay in ascending order");

// Scans linearly from the first row and returns at the first equal code, taking at most 61
// comparisons. The ascending order is not used to stop early. Any code not listed gives null, and
// that includes -1 itself, because the scan ends on the closing row before comparing it.
const ErrorEntry* find_entry(int code) noexcept {
  for (const ErrorEntry* e = kErrorTable; e->code != -1; ++e) {
    if (e->code == code) return e;
  }
  return nullptr;
}

}  // namespace

// Any int is accepted. A code missing from the table, such as 200 or -1, gets "Unknown error",
// which is also the listed message of LDAP_OTHER (80), so the text alone cannot tell the two cases
// apart.
const char* error_message(int code) noexcept {
  const ErrorEntry* e = find_entry(code);
  return e != nullptr ? e->message : "Unknown error";
}

// Separates LDAP_OTHER from codes that are not in the table at all. For example,
// is_known_error(80) is true and is_known_error(-1) is false. ldap_perror uses this check to print
// "Not an LDAP errno" instead of a message.
bool is_known_error(int code) noexcept { return find_entry(code) != nullptr; }

}  // namespace almanac

// Takes no lock and touches no handle: it reads only the constant table, so it works with any code
// even before any handle exists.
extern "C" char* LDAP_CALL ldap_err2string(int err) {
  // The published signature returns a plain char pointer; the text is
  // constant and must not be changed or freed.
  return const_cast<char*>(almanac::error_message(err));
}
