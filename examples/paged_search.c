/*
 * paged_search.c: a search whose answer comes in pages of a few entries,
 * with the simple paged results control.
 *
 *   paged_search URL BASE FILTER PAGE_SIZE
 *   paged_search ldap://127.0.0.1:389 dc=example,dc=com '(objectClass=*)' 3
 *
 * Asks for PAGE_SIZE entries at a time. The server hands back a cookie
 * with each page; the next request sends it back, until the cookie comes
 * back empty. Prints the DNs of each page and the totals.
 *
 * Build: cc -std=c99 paged_search.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

int main(int argc, char** argv) {
  LDAP* ld;
  struct berval* cookie = NULL;  /* NULL: the first page */
  char* attrs[] = {"1.1", NULL}; /* "1.1": no attributes, DNs only */
  unsigned long page_size;
  int pages = 0, total = 0, status = 1;

  if (argc != 5) {
    fprintf(stderr, "usage: %s URL BASE FILTER PAGE_SIZE\n", argv[0]);
    return 2;
  }
  page_size = strtoul(argv[4], NULL, 10);
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  for (;;) {
    LDAPControl *page = NULL, *request[2];
    LDAPControl** response = NULL;
    LDAPMessage *res = NULL, *e;
    unsigned long estimate = 0;
    int rc, code = LDAP_OTHER, n = 0;

    /* Critical: a server that cannot page must refuse, not send all. */
    rc = ldap_create_page_control(ld, page_size, cookie, 1, &page);
    if (rc != LDAP_SUCCESS) {
      fprintf(stderr, "cannot make the page control: %s\n", ldap_err2string(rc));
      break;
    }
    request[0] = page;
    request[1] = NULL;
    rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_SUBTREE, argv[3], attrs, 0, request, NULL, NULL,
                           LDAP_NO_LIMIT, &res);
    ldap_control_free(page);
    if (rc != LDAP_SUCCESS) {
      fprintf(stderr, "search failed: %s (%d)\n", ldap_err2string(rc), rc);
      ldap_msgfree(res);
      break;
    }
    pages++;
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      printf("  %s\n", dn != NULL ? dn : "?");
      ldap_memfree(dn);
      n++;
    }
    total += n;

    /* The new cookie travels in a control of the search result; freeit 1
     * frees the chain. */
    rc = ldap_parse_result(ld, res, &code, NULL, NULL, NULL, &response, 1);
    ber_bvfree(cookie);
    cookie = NULL;
    if (rc == LDAP_SUCCESS) rc = ldap_parse_page_control(ld, response, &estimate, &cookie);
    ldap_controls_free(response);
    if (rc != LDAP_SUCCESS) {
      fprintf(stderr, "the server sent no page control: %s\n", ldap_err2string(rc));
      break;
    }
    printf("page %d: %d entries\n", pages, n);
    if (cookie == NULL || cookie->bv_len == 0) { /* an empty cookie: that was the last page */
      printf("%d pages, %d entries\n", pages, total);
      status = 0;
      break;
    }
  }
  ber_bvfree(cookie);
  ldap_unbind(ld);
  return status;
}
