/* A client given several servers, the first of them down: the handle is
 * made without connecting, and the first search goes to the first server
 * that answers. Usage: failover "URL URL ..." BASE */
#include <sys/time.h>

#include "common.h"

int main(int argc, char **argv) {
  LDAP *ld;
  LDAPMessage *res = NULL;
  struct timeval connect_wait = {5, 0};
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: failover URLS BASE\n");
    return 2;
  }
  ld = open_handle(argv[1]);
  if (ld == NULL) return 1;
  printf("handle made\n");
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_wait);
  rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_ONELEVEL, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0, &res);
  printf("search: %d, %d entries\n", rc, rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : 0);
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return rc == LDAP_SUCCESS ? 0 : 1;
}
