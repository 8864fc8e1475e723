/* A web proxy's basic-authentication helper: for each line "user password"
 * on standard input it finds the user's entry anonymously, binds as it and
 * answers OK or ERR. Usage: auth_helper URLS BASE */
#include <stdlib.h>

#include "common.h"

static const char *check(const char *uris, const char *base, const char *user, const char *password) {
  const char *answer = "ERR";
  char *dn;
  LDAP *ld = open_handle(uris);
  if (ld == NULL) return answer;
  dn = find_user(ld, base, user);
  if (dn != NULL) {
    /* A second handle binds, so the searching one stays anonymous. */
    LDAP *as_user = open_handle(uris);
    if (as_user != NULL && simple_bind(as_user, dn, password) == LDAP_SUCCESS) answer = "OK";
    if (as_user != NULL) ldap_unbind_ext_s(as_user, NULL, NULL);
    ber_memfree(dn);
  }
  ldap_unbind_ext_s(ld, NULL, NULL);
  return answer;
}

int main(int argc, char **argv) {
  char line[512];
  if (argc != 3) {
    fprintf(stderr, "usage: auth_helper URLS BASE\n");
    return 2;
  }
  while (fgets(line, sizeof line, stdin) != NULL) {
    char *user = line;
    char *password = strchr(line, ' ');
    line[strcspn(line, "\n")] = '\0';
    if (password != NULL) *password++ = '\0';
    printf("%s\n", check(argv[1], argv[2], user, password != NULL ? password : ""));
    fflush(stdout);
  }
  return 0;
}
