/*
 * update.c: adding, modifying and deleting an entry, with the errors a
 * program has to expect along the way.
 *
 *   update URL BIND_DN PASSWORD_FILE PARENT_DN
 *   update ldap://127.0.0.1:389 cn=admin,dc=example,dc=com admin.pw ou=people,dc=example,dc=com
 *
 * Binds as BIND_DN with the password read from PASSWORD_FILE (a password
 * on the command line would be visible to every user of the machine),
 * then adds uid=example-newcomer under PARENT_DN, tries to add it again
 * (the server refuses: the entry exists), changes its mail address and
 * adds a telephone number, deletes it, and deletes it again (refused: no
 * such entry). Every step prints its result code and the server's text.
 *
 * Build: cc -std=c99 update.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

/* Prints the outcome of a synchronous update: the code, and the text and
 * matched DN the server sent with it (kept in the handle's error state). */
static void report(LDAP* ld, const char* what, int rc) {
  char *matched = NULL, *text = NULL;
  ldap_get_lderrno(ld, &matched, &text);
  printf("%s: %s (%d)", what, ldap_err2string(rc), rc);
  if (text != NULL && *text != '\0') printf(", server says \"%s\"", text);
  if (matched != NULL && *matched != '\0') printf(", nearest existing entry %s", matched);
  printf("\n");
}

int main(int argc, char** argv) {
  LDAP* ld;
  char password[256], dn[512];
  int rc, status = 1;

  /* Values are null-terminated arrays of strings. */
  char* oc[] = {"top", "person", "organizationalPerson", "inetOrgPerson", NULL};
  char* uid[] = {"example-newcomer", NULL};
  char* cn[] = {"Example Newcomer", NULL};
  char* sn[] = {"Newcomer", NULL};
  char* mail[] = {"newcomer@example.com", NULL};
  LDAPMod add_oc = {LDAP_MOD_ADD, "objectClass", {NULL}};
  LDAPMod add_uid = {LDAP_MOD_ADD, "uid", {NULL}};
  LDAPMod add_cn = {LDAP_MOD_ADD, "cn", {NULL}};
  LDAPMod add_sn = {LDAP_MOD_ADD, "sn", {NULL}};
  LDAPMod add_mail = {LDAP_MOD_ADD, "mail", {NULL}};
  LDAPMod* entry[] = {&add_oc, &add_uid, &add_cn, &add_sn, &add_mail, NULL};

  char* new_mail[] = {"newcomer@mail.example.com", NULL};
  char* phone[] = {"+1 555 0100", NULL};
  LDAPMod replace_mail = {LDAP_MOD_REPLACE, "mail", {NULL}};
  LDAPMod add_phone = {LDAP_MOD_ADD, "telephoneNumber", {NULL}};
  LDAPMod* changes[] = {&replace_mail, &add_phone, NULL};

  add_oc.mod_values = oc;
  add_uid.mod_values = uid;
  add_cn.mod_values = cn;
  add_sn.mod_values = sn;
  add_mail.mod_values = mail;
  replace_mail.mod_values = new_mail;
  add_phone.mod_values = phone;

  if (argc != 5) {
    fprintf(stderr, "usage: %s URL BIND_DN PASSWORD_FILE PARENT_DN\n", argv[0]);
    return 2;
  }
  if (read_secret(argv[3], password, sizeof password) != 0) return 2;
  snprintf(dn, sizeof dn, "uid=example-newcomer,%s", argv[4]);
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  rc = ldap_simple_bind_s(ld, argv[2], password);
  memset(password, 0, sizeof password);
  report(ld, "bind", rc);
  if (rc != LDAP_SUCCESS) goto out;

  rc = ldap_add_ext_s(ld, dn, entry, NULL, NULL);
  report(ld, "add", rc);
  if (rc != LDAP_SUCCESS) goto out;

  /* The same add again: the server refuses it, and the program goes on. */
  rc = ldap_add_ext_s(ld, dn, entry, NULL, NULL);
  report(ld, "add again", rc);
  if (rc != LDAP_ALREADY_EXISTS) goto out;

  rc = ldap_modify_ext_s(ld, dn, changes, NULL, NULL);
  report(ld, "modify", rc);
  if (rc != LDAP_SUCCESS) goto out;

  /* Compare answers with a code of its own: TRUE or FALSE. */
  rc = ldap_compare_s(ld, dn, "mail", "newcomer@mail.example.com");
  report(ld, "compare new mail", rc);
  if (rc != LDAP_COMPARE_TRUE) goto out;

  rc = ldap_delete_ext_s(ld, dn, NULL, NULL);
  report(ld, "delete", rc);
  if (rc != LDAP_SUCCESS) goto out;

  rc = ldap_delete_ext_s(ld, dn, NULL, NULL);
  report(ld, "delete again", rc);
  if (rc != LDAP_NO_SUCH_OBJECT) goto out;

  status = 0;
out:
  ldap_unbind(ld);
  return status;
}
