/*
 * search.c: a synchronous search, printing every entry it finds.
 *
 *   search URL BASE FILTER [ATTRIBUTE...]
 *   search ldap://127.0.0.1:389 ou=people,dc=example,dc=com '(sn=Lovelace)' cn mail
 *
 * Connects anonymously, searches the subtree below BASE and prints each
 * entry's DN and the values of the attributes asked for (all of them when
 * none are named). Values that are not text are shown by their size.
 *
 * Build: cc -std=c99 search.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

/* A value is printed as text unless it holds control characters. */
static void print_value(const char* attr, const struct berval* v) {
  ber_len_t i;
  for (i = 0; i < v->bv_len; i++) {
    unsigned char c = (unsigned char)v->bv_val[i];
    if (c < 0x20 || c == 0x7f) {
      printf("  %s: (%lu bytes)\n", attr, (unsigned long)v->bv_len);
      return;
    }
  }
  printf("  %s: %s\n", attr, v->bv_val); /* the library ends every value with a NUL */
}

int main(int argc, char** argv) {
  LDAP* ld;
  LDAPMessage *res = NULL, *e;
  struct timeval timeout = {30, 0};
  char** attrs;
  int rc;

  if (argc < 4) {
    fprintf(stderr, "usage: %s URL BASE FILTER [ATTRIBUTE...]\n", argv[0]);
    return 2;
  }
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;
  attrs = argc > 4 ? argv + 4 : NULL; /* NULL asks for every attribute */

  /* The _s form waits for the whole answer. The result chain comes back
   * even on failure (it may hold entries found before a size limit hit),
   * so it is always freed. */
  rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_SUBTREE, argv[3], attrs, 0, NULL, NULL, &timeout,
                         LDAP_NO_LIMIT, &res);
  if (rc != LDAP_SUCCESS) {
    print_error(ld, "search", rc);
    ldap_msgfree(res);
    ldap_unbind(ld);
    return 1;
  }

  for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
    BerElement* ber = NULL;
    char* dn = ldap_get_dn(ld, e);
    char* a;

    printf("dn: %s\n", dn != NULL ? dn : "(unreadable)");
    ldap_memfree(dn);
    for (a = ldap_first_attribute(ld, e, &ber); a != NULL; a = ldap_next_attribute(ld, e, ber)) {
      struct berval** vals = ldap_get_values_len(ld, e, a);
      int i;
      for (i = 0; vals != NULL && vals[i] != NULL; i++) print_value(a, vals[i]);
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    ldap_ber_free(ber, 0); /* 0: the BerElement only points into the entry */
  }
  printf("%d entries found\n", ldap_count_entries(ld, res));
  ldap_msgfree(res);
  ldap_unbind(ld);
  return 0;
}
