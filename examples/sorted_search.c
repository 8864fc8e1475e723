/*
 * sorted_search.c: a search that the server sorts, with the server-side
 * sort control.
 *
 *   sorted_search URL BASE FILTER KEYS
 *   sorted_search ldap://127.0.0.1:389 ou=people,dc=example,dc=com '(sn=*)' '-sn:2.5.13.3'
 *
 * KEYS is a list of sort keys separated by spaces, each
 * [-]attribute[:ordering rule]; '-' sorts in descending order. An
 * attribute whose schema has no ordering rule (cn, sn) needs one named,
 * for example 2.5.13.3 (caseIgnoreOrderingMatch). Prints the entries in
 * the order the server returned them with the first key's values, and the
 * server's answer to the sort request.
 *
 * Build: cc -std=c99 sorted_search.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

int main(int argc, char** argv) {
  LDAP* ld;
  SortKey** keys = NULL;
  LDAPControl *sort = NULL, *request[2], **response = NULL;
  LDAPMessage *res = NULL, *e;
  char* attrs[2];
  char* attribute = NULL;
  ber_int_t sort_result = LDAP_OTHER;
  int rc, code = LDAP_OTHER, status = 1;

  if (argc != 5) {
    fprintf(stderr, "usage: %s URL BASE FILTER KEYS\n", argv[0]);
    return 2;
  }
  rc = ldap_create_sort_keylist(&keys, argv[4]);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "cannot read the sort keys \"%s\" (%d)\n", argv[4], rc);
    return 2;
  }
  ld = open_url(argv[1]);
  if (ld == NULL) {
    ldap_free_sort_keylist(keys);
    return 1;
  }
  /* Critical: a server that cannot sort must refuse the search rather
   * than answer unsorted. */
  rc = ldap_create_sort_control(ld, keys, 1, &sort);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "cannot make the sort control: %s\n", ldap_err2string(rc));
    goto out;
  }
  request[0] = sort;
  request[1] = NULL;
  attrs[0] = keys[0]->attributeType;
  attrs[1] = NULL;
  rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_SUBTREE, argv[3], attrs, 0, request, NULL, NULL,
                         LDAP_NO_LIMIT, &res);
  if (rc != LDAP_SUCCESS) {
    print_error(ld, "search", rc);
    goto out;
  }
  for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    char** vals = ldap_get_values(ld, e, keys[0]->attributeType);
    printf("%s: %s (%s)\n", keys[0]->attributeType, vals != NULL ? vals[0] : "(none)",
           dn != NULL ? dn : "?");
    ldap_value_free(vals);
    ldap_memfree(dn);
  }

  /* The server says in a response control whether it sorted. */
  rc = ldap_parse_result(ld, res, &code, NULL, NULL, NULL, &response, 0);
  if (rc == LDAP_SUCCESS) rc = ldap_parse_sort_control(ld, response, &sort_result, &attribute);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "the server sent no sort result: %s\n", ldap_err2string(rc));
    goto out;
  }
  printf("%d entries, sorted by the server: %s (%d)%s%s\n", ldap_count_entries(ld, res),
         ldap_err2string(sort_result), (int)sort_result, attribute != NULL ? ", because of " : "",
         attribute != NULL ? attribute : "");
  status = sort_result == LDAP_SUCCESS ? 0 : 1;
out:
  ldap_memfree(attribute);
  ldap_controls_free(response);
  ldap_msgfree(res);
  ldap_control_free(sort);
  ldap_free_sort_keylist(keys);
  ldap_unbind(ld);
  return status;
}
