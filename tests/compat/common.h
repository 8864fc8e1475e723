/* What the porting programs share: opening a handle from URLs with
 * protocol version 3, a simple bind, and the one-line report of a search.
 * Written against the widely used LDAP C API only, as the programs these
 * stand for are: the same source builds against any library of it. */
#ifndef COMPAT_COMMON_H
#define COMPAT_COMMON_H

#include <lber.h>
#include <ldap.h>
#include <stdio.h>
#include <string.h>

/* A handle for uris speaking version 3, or NULL (reported). */
static inline LDAP *open_handle(const char *uris) {
  LDAP *ld = NULL;
  int version = LDAP_VERSION3;
  int rc = ldap_initialize(&ld, uris);
  if (rc != LDAP_SUCCESS) {
    printf("initialize: failed (%d)\n", rc);
    return NULL;
  }
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

/* A simple bind; an empty password is refused here, as an unauthenticated
 * bind would otherwise pass for a login. */
static inline int simple_bind(LDAP *ld, const char *dn, const char *password) {
  struct berval cred;
  if (dn != NULL && *dn != '\0' && (password == NULL || *password == '\0')) return LDAP_INVALID_CREDENTIALS;
  cred.bv_val = (char *)(password != NULL ? password : "");
  cred.bv_len = (ber_len_t)strlen(cred.bv_val);
  return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL);
}

/* True when text can go into a filter as it is: the helpers refuse what
 * would need escaping rather than escape it. */
static inline int filter_safe(const char *text) {
  return *text != '\0' && strpbrk(text, "*()\\") == NULL && strlen(text) < 200;
}

/* The DN of the one entry (uid=user) under base, as a new string (free
 * with ber_memfree), or NULL. */
static inline char *find_user(LDAP *ld, const char *base, const char *user) {
  char filter[256];
  char *attrs[] = {"1.1", NULL}; /* no attributes, only the DN */
  LDAPMessage *res = NULL;
  char *dn = NULL;
  int deref = LDAP_DEREF_NEVER;
  if (!filter_safe(user)) return NULL;
  snprintf(filter, sizeof filter, "(&(objectClass=person)(uid=%s))", user);
  ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
  if (ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, NULL, NULL, NULL, 2, &res) ==
          LDAP_SUCCESS &&
      ldap_count_entries(ld, res) == 1) {
    dn = ldap_get_dn(ld, ldap_first_entry(ld, res));
  }
  ldap_msgfree(res);
  return dn;
}

#endif
