/* A PAM module's password change: binds as the user with the old
 * password, sends the RFC 3062 password-modify request it builds itself
 * with ber_printf (the N before the closing brace as such modules write
 * it), then checks which password binds. Usage:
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

int main(int argc, char **argv) {
  LDAP *ld;
  int rc;
  if (argc != 5) {
    fprintf(stderr, "usage: passwd_change URLS USER_DN OLD NEW\n");
    return 2;
  }
  ld = open_handle(argv[1]);
  if (ld == NULL) return 1;
  rc = simple_bind(ld, argv[2], argv[3]);
  printf("bind as the user: %d\n", rc);
  if (rc == LDAP_SUCCESS) printf("password change: %d\n", change(ld, argv[2], argv[3], argv[4]));
  ldap_unbind_ext_s(ld, NULL, NULL);
  printf("old password binds: %s\n", binds(argv[1], argv[2], argv[3]));
  printf("new password binds: %s\n", binds(argv[1], argv[2], argv[4]));
  return rc == LDAP_SUCCESS ? 0 : 1;
}
