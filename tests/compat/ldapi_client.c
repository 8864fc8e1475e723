/* A local administration client over ldapi: it lists the entries under a
 * base and asks the server who it is. Usage: ldapi_client LDAPI_URL BASE */
#include "common.h"

int main(int argc, char **argv) {
  LDAP *ld;
  LDAPMessage *res = NULL;
  struct berval *who = NULL;
  char *oid = NULL;
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: ldapi_client LDAPI_URL BASE\n");
    return 2;
  }
  ld = open_handle(argv[1]);
  if (ld == NULL) return 1;
  rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_SUBTREE, "(objectClass=person)", NULL, 0, NULL, NULL, NULL, 0,
                         &res);
  printf("search: %d, %d people\n", rc, rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : 0);
  ldap_msgfree(res);
  rc = ldap_extended_operation_s(ld, LDAP_EXOP_WHO_AM_I, NULL, NULL, NULL, &oid, &who);
  printf("who am i: %d, \"%.*s\"\n", rc, who != NULL ? (int)who->bv_len : 0, who != NULL ? who->bv_val : "");
  ber_bvfree(who);
  ldap_memfree(oid);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
