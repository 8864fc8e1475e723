// The error state: ldap_set_lderrno, ldap_get_lderrno and the internal
// record_error every failing call uses.

#include "core/error_state.h"

#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"

namespace almanac {

int record_error(LDAP* ld, int code, const char* matched, const char* text) noexcept {
  if (ld == nullptr) return code;
  // A string that cannot be copied is dropped rather than losing the code,
  // which is what the caller most needs to see.
  char* m = duplicate_string(matched);
  char* t = duplicate_string(text);
  ldap_set_lderrno(ld, code, m, t);
  return code;
}

int current_error(LDAP* ld) noexcept { return ldap_get_lderrno(ld, nullptr, nullptr); }

}  // namespace almanac

extern "C" int LDAP_CALL ldap_set_lderrno(LDAP* ld, int e, char* m, char* s) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ld->thread_fns.ltf_set_lderrno != nullptr) {
    ld->thread_fns.ltf_set_lderrno(e, m, s, ld->thread_fns.ltf_lderrno_arg);
    return LDAP_SUCCESS;
  }
  almanac::HandleLock guard(ld, almanac::LOCK_ERROR);
  ld->error_code = e;
  // The same pointer may be handed back in; freeing it would leave the
  // state pointing at released memory.
  if (ld->matched_dn != nullptr && ld->matched_dn != m) almanac::mem_free(ld->matched_dn);
  ld->matched_dn = m;
  if (ld->error_text != nullptr && ld->error_text != s) almanac::mem_free(ld->error_text);
  ld->error_text = s;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_get_lderrno(LDAP* ld, char** m, char** s) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (ld->thread_fns.ltf_get_lderrno != nullptr) {
    return ld->thread_fns.ltf_get_lderrno(m, s, ld->thread_fns.ltf_lderrno_arg);
  }
  if (m != nullptr) *m = ld->matched_dn;
  if (s != nullptr) *s = ld->error_text;
  return ld->error_code;
}
