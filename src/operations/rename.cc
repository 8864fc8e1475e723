// The rename operation (modify DN): a new RDN, whether the old RDN's
// values are removed, and optionally a new superior entry.

#include "core/error_state.h"
#include "core/handle.h"
#include "engine/request.h"
#include "operations/update.h"

namespace almanac {
namespace {

using LegacyRenameHook = int (*)(LDAP*, int, unsigned long, const char*, const char*, int);

// Used as the "t" tag ahead of the new superior's DN in ldap_rename, so that DN goes out under
// this tag and not the default string tag.
constexpr ber_tag_t kNewSuperiorTag = 0x80;

}  // namespace
}  // namespace almanac

using namespace almanac;

// Checks the arguments, takes a message ID, lets the legacy cache answer when there is no new
// parent, then encodes the DN, the new RDN and the delete flag, adds the new superior if one is
// given, and leaves the controls, the closing of the message and the send to finish_and_send.
extern "C" int LDAP_CALL ldap_rename(LDAP* ld, const char* dn, const char* newrdn,
                                     const char* newparent, int deleteoldrdn,
                                     LDAPControl** serverctrls, LDAPControl** clientctrls,
                                     int* msgidp) {
  // A null handle has no error state to record into, so the bare code is returned.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // A rename needs the entry it renames: a null DN is refused rather than
  // sent as the empty DN, which names no entry that could be renamed.
  if (newrdn == nullptr || dn == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // Below version 3 a new parent or any control list is refused as unsupported.
  if (effective_version(ld) < LDAP_VERSION3 &&
      (newparent != nullptr || serverctrls != nullptr || clientctrls != nullptr)) {
    return record_error(ld, LDAP_NOT_SUPPORTED);
  }
  if (msgidp == nullptr) return record_error(ld, LDAP_PARAM_ERROR);
  // The ID is taken only after every check passes, so a refused call uses none.
  int msgid = next_message_id(ld);
  *msgidp = msgid;

  // The legacy hook has no argument for a new parent, so it is asked only when none is given.
  if (newparent == nullptr) {
    int cached = call_legacy_hook<LegacyRenameHook>(ld, ld->cache_fns.rename, msgid, 0x6cul, dn,
                                                    newrdn, deleteoldrdn);
    // A nonzero answer is the cache's own message ID; it replaces the one just taken and nothing
    // is sent.
    if (cached != 0) {
      *msgidp = cached;
      return LDAP_SUCCESS;
    }
  }

  BerElement* ber = nullptr;
  int rc = allocate_request_ber(ld, &ber);
  if (rc != LDAP_SUCCESS) return rc;
  // The request body is left open here. Any nonzero deleteoldrdn is sent as true, so 5 encodes as
  // 1.
  if (ber_printf(ber, "{it{ssb", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODRDN), dn, newrdn,
                 deleteoldrdn != 0 ? 1 : 0) == -1) {
    return encoding_failed(ld, ber);
  }
  // Either way this "}" closes the request body; the outer message stays open for the controls.
  int closed = newparent != nullptr ? ber_printf(ber, "ts}", kNewSuperiorTag, newparent)
                                    : ber_printf(ber, "}");
  if (closed == -1) return encoding_failed(ld, ber);
  // From here the element is owned by finish_and_send, which frees it or passes it on.
  return finish_and_send(ld, msgid, LDAP_REQ_MODRDN, dn, ber, serverctrls, msgidp);
}

extern "C" int LDAP_CALL ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn,
                                       const char* newparent, int deleteoldrdn,
                                       LDAPControl** serverctrls, LDAPControl** clientctrls) {
  int msgid = -1;
  int rc = ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, &msgid);
  if (rc != LDAP_SUCCESS) return rc;
  // A success that left no message ID returns whatever code the error state holds.
  if (msgid == -1) return ldap_get_lderrno(ld, nullptr, nullptr);
  return wait_for_update(ld, msgid);
}

// Returns the message ID or -1, not an LDAP code; the cause of a -1 is in the error state, except
// for a null handle.
extern "C" int LDAP_CALL ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn,
                                      int deleteoldrdn) {
  int msgid = -1;
  return ldap_rename(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, &msgid) ==
                 LDAP_SUCCESS
             ? msgid
             : -1;
}

extern "C" int LDAP_CALL ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn,
                                        int deleteoldrdn) {
  return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

// The old RDN's values are always removed here.
extern "C" int LDAP_CALL ldap_modrdn(LDAP* ld, const char* dn, const char* newrdn) {
  return ldap_modrdn2(ld, dn, newrdn, 1);
}

extern "C" int LDAP_CALL ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn) {
  return ldap_modrdn2_s(ld, dn, newrdn, 1);
}
