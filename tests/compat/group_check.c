/* A group-membership helper: for each line "user group" on standard input
 * it finds the user's DN and asks the server whether cn=group under the
 * group base lists it as a member. Usage: group_check URLS BASE GROUPBASE */
#include "common.h"

static const char *check(LDAP *ld, const char *base, const char *groups, const char *user, const char *group) {
  char group_dn[512];
  struct berval value;
  int rc;
  char *dn = find_user(ld, base, user);
  if (dn == NULL || !filter_safe(group)) {
    ber_memfree(dn);
    return "ERR";
  }
  snprintf(group_dn, sizeof group_dn, "cn=%s,%s", group, groups);
  value.bv_val = dn;
  value.bv_len = (ber_len_t)strlen(dn);
  rc = ldap_compare_ext_s(ld, group_dn, "member", &value, NULL, NULL);
  ber_memfree(dn);
  return rc == LDAP_COMPARE_TRUE ? "OK" : "ERR";
}

int main(int argc, char **argv) {
  char line[512];
  LDAP *ld;
  if (argc != 4) {
    fprintf(stderr, "usage: group_check URLS BASE GROUPBASE\n");
    return 2;
  }
  ld = open_handle(argv[1]);
  if (ld == NULL) return 1;
  while (fgets(line, sizeof line, stdin) != NULL) {
    char *group = strchr(line, ' ');
    line[strcspn(line, "\n")] = '\0';
    if (group == NULL) {
      printf("ERR\n");
      continue;
    }
    *group++ = '\0';
    printf("%s\n", check(ld, argv[2], argv[3], line, group));
  }
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}
