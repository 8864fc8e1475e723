/* A client that insists on TLS the way ported programs ask for it: TLS
 * from the connect (LDAP_OPT_X_TLS_HARD), the peer's certificate checked
 * (LDAP_OPT_X_TLS_REQUIRE_CERT with the level such programs call "hard"),
 * a CA file, and a new TLS context for the handle's settings. It reads the
 * root entry and says whether the connection was made. Usage:
 * tls_client URLS CAFILE */
#include "common.h"

int main(int argc, char **argv) {
  LDAP *ld;
  LDAPMessage *res = NULL;
  char *attrs[] = {"supportedLDAPVersion", NULL};
  int rc;
  if (argc != 3) {
    fprintf(stderr, "usage: tls_client URLS CAFILE\n");
    return 2;
  }
#ifdef LDAP_OPT_X_TLS
  ld = open_handle(argv[1]);
  if (ld == NULL) return 1;
  {
    int hard = LDAP_OPT_X_TLS_HARD;
    int level = -1;
    int zero = 0;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS, &hard) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, argv[2]) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero) != LDAP_OPT_SUCCESS) {
      printf("TLS settings refused\n");
      return 1;
    }
    ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level);
    printf("certificate check level: %d\n", level);
  }
  rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL, NULL, 0, &res);
  if (rc == LDAP_SUCCESS) {
    char *version = NULL;
    struct berval **v = ldap_get_values_len(ld, ldap_first_entry(ld, res), "supportedLDAPVersion");
    ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &version);
    printf("connected over %s; root entry read, %d version value(s)\n",
           version != NULL && strncmp(version, "TLS", 3) == 0 ? "TLS" : "something else",
           ldap_count_values_len(v));
    ldap_value_free_len(v);
    ldap_memfree(version);
  } else {
    printf("connection refused\n");
  }
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return rc == LDAP_SUCCESS ? 0 : 1;
#else
  (void)res;
  (void)attrs;
  (void)rc;
  (void)ld;
  printf("no TLS in this LDAP library\n");
  return 1;
#endif
}
