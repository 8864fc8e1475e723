/* A PAM module's password change: binds as the user with the old
 * password, sends the RFC 3062 password-modify request it builds itself
 * with ber_printf (the N before the closing brace as such modules write
 * it), checks which password binds, and changes the password back. Usage:
 * passwd_change URLS USER_DN OLD NEW */
#include "common.h"

static int change(LDAP *ld, const char *dn, const char *old, const char *new_password) {
  struct berval *request = NULL;
  struct berval *response = NULL;
  char *oid = NULL;
  int rc;
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == NULL) return LDAP_NO_MEMORY;
  ber_printf(ber, "{tststsN}", LDAP_TAG_EXOP_MODIFY_PASSWD_ID, dn, LDAP_TAG_EXOP_MODIFY_PASSWD_OLD, old,
             LDAP_TAG_EXOP_MODIFY_PASSWD_NEW, new_password);
  rc = ber_flatten(ber, &request);
  ber_free(ber, 1);
  if (rc != 0) return LDAP_ENCODING_ERROR;
  printf("request: %lu bytes\n", (unsigned long)request->bv_len);
  rc = ldap_extended_operation_s(ld, LDAP_EXOP_MODIFY_PASSWD, request, NULL, NULL, &oid, &response);
  ber_bvfree(request);
  ber_bvfree(response);
  ldap_memfree(oid);
  return rc;
}

static const char *binds(const char *uris, const char *dn, const char *password) {
  const char *answer = "no";
  LDAP *ld = open_handle(uris);
  if (ld != NULL && simple_bind(ld, dn, password) == LDAP_SUCCESS) answer = "yes";
  if (ld != NULL) ldap_unbind_ext_s(ld, NULL, NULL);
  return answer;
}

/* Binds as the user with from and changes the password to to. */
static int change_as_user(const char *uris, const char *dn, const char *from, const char *to) {
  int rc;
  LDAP *ld = open_handle(uris);
  if (ld == NULL) return LDAP_SERVER_DOWN;
  rc = simple_bind(ld, dn, from);
  printf("bind as the user: %d\n", rc);
  if (rc == LDAP_SUCCESS) rc = change(ld, dn, from, to);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return rc;
}

int main(int argc, char **argv) {
  int rc;
  if (argc != 5) {
    fprintf(stderr, "usage: passwd_change URLS USER_DN OLD NEW\n");
    return 2;
  }
  rc = change_as_user(argv[1], argv[2], argv[3], argv[4]);
  printf("password change: %d\n", rc);
  printf("old password binds: %s\n", binds(argv[1], argv[2], argv[3]));
  printf("new password binds: %s\n", binds(argv[1], argv[2], argv[4]));
  if (rc != LDAP_SUCCESS) return 1;
  /* And back, so that the next run finds the entry as it was. */
  printf("change back: %d\n", change_as_user(argv[1], argv[2], argv[4], argv[3]));
  printf("old password binds again: %s\n", binds(argv[1], argv[2], argv[3]));
  return 0;
}
