// Ending a handle: the unbind family, which sends an unbind request on
// every live connection and frees everything the handle owns.
#include "session/teardown.h"

#include "core/handle.h"
#include "core/locks.h"
#include "core/memory.h"
#include "engine/classic_io.h"
#include "engine/io_status.h"
#include "engine/unbind.h"
#include "session/handle.h"

namespace almanac {

int teardown_handle(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    bool send_unbind_requests) noexcept {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  release_engine_state(ld, serverctrls, clientctrls, send_unbind_requests);
  if (ld->cache_fns.unbind != nullptr) {
    HandleLock cache(ld, LOCK_LEGACY_CACHE);
    using UnbindHook = int(LDAP_CALLBACK*)(LDAP*, int, unsigned long);
    (void)reinterpret_cast<UnbindHook>(ld->cache_fns.unbind)(ld, 0, 0);
  }
  if (ld->ext_io.dispose_handle != nullptr) {
    reinterpret_cast<LDAP_X_EXTIOF_DISPOSEHANDLE_CALLBACK>(ld->ext_io.dispose_handle)(ld, ld->ext_io.context);
  }
  mem_free(ld->abandoned_ids);
  ld->abandoned_ids = nullptr;
  ld->abandoned_count = ld->abandoned_capacity = 0;
  free_classic_io_context(ld);
  free_io_status(ld);
  // The stored answers stay in the cache for its other handles; this
  // handle's searches still in flight are dropped.
  (void)ldap_memcache_set(ld, nullptr);
  // The values copied from the defaults, the Sockbuf, the locks and the
  // handle itself go as they do for a handle that never got going.
  free_handle(ld);
  return LDAP_SUCCESS;
}

}  // namespace almanac

extern "C" int LDAP_CALL ldap_unbind_ext(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return almanac::teardown_handle(ld, serverctrls, clientctrls, true);
}

extern "C" int LDAP_CALL ldap_unbind(LDAP* ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }

extern "C" int LDAP_CALL ldap_unbind_s(LDAP* ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }

extern "C" int LDAP_CALL ldap_unbind_ext_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return ldap_unbind_ext(ld, serverctrls, clientctrls);
}
