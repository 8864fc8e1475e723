/*
 * async_search.c: an asynchronous search, collecting the answer message by
 * message with ldap_result and giving up when the server is too slow.
 *
 *   async_search URL BASE FILTER [SECONDS]
 *   async_search ldap://127.0.0.1:389 dc=example,dc=com '(objectClass=person)' 5
 *
 * Sends the search, then waits for each message at most SECONDS (default
 * 10). Entries and continuation references are printed as they arrive; the
 * final result says how the search ended. When a wait runs out the search
 * is abandoned and the program exits with status 3.
 *
 * Build: cc -std=c99 async_search.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

int main(int argc, char** argv) {
  LDAP* ld;
  char* attrs[] = {"cn", NULL};
  long seconds = 10;
  int msgid, rc, entries = 0, references = 0, done = 0, status = 0;

  if (argc < 4) {
    fprintf(stderr, "usage: %s URL BASE FILTER [SECONDS]\n", argv[0]);
    return 2;
  }
  if (argc > 4) seconds = strtol(argv[4], NULL, 10);
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  /* Returns at once with a message ID; the connection is opened here. */
  rc = ldap_search_ext(ld, argv[2], LDAP_SCOPE_SUBTREE, argv[3], attrs, 0, NULL, NULL, NULL,
                       LDAP_NO_LIMIT, &msgid);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "cannot send the search: %s (%d)\n", ldap_err2string(rc), rc);
    ldap_unbind(ld);
    return 1;
  }
  printf("search sent as message %d\n", msgid);

  while (!done) {
    /* ldap_result may change the time-out record: fill it every time. */
    struct timeval timeout;
    LDAPMessage* msg = NULL;
    timeout.tv_sec = seconds;
    timeout.tv_usec = 0;

    /* all = 0: one message at a time, as it arrives. */
    rc = ldap_result(ld, msgid, 0, &timeout, &msg);
    if (rc == 0) {
      printf("no answer within %ld s: abandoning message %d\n", seconds, msgid);
      ldap_abandon_ext(ld, msgid, NULL, NULL);
      status = 3;
      break;
    }
    if (rc == -1) {
      int err = LDAP_OTHER;
      ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err);
      fprintf(stderr, "ldap_result failed: %s (%d)\n", ldap_err2string(err), err);
      status = 1;
      break;
    }
    switch (ldap_msgtype(msg)) {
      case LDAP_RES_SEARCH_ENTRY: {
        char* dn = ldap_get_dn(ld, msg);
        char** cn = ldap_get_values(ld, msg, "cn");
        printf("entry: %s (cn: %s)\n", dn != NULL ? dn : "?", cn != NULL ? cn[0] : "none");
        ldap_value_free(cn);
        ldap_memfree(dn);
        entries++;
        break;
      }
      case LDAP_RES_SEARCH_REFERENCE: {
        char** urls = NULL;
        int i;
        if (ldap_parse_reference(ld, msg, &urls, NULL, 0) == LDAP_SUCCESS)
          for (i = 0; urls != NULL && urls[i] != NULL; i++) printf("reference: %s\n", urls[i]);
        ldap_value_free(urls);
        references++;
        break;
      }
      case LDAP_RES_SEARCH_RESULT: {
        int code = LDAP_OTHER;
        char* text = NULL;
        rc = ldap_parse_result(ld, msg, &code, NULL, &text, NULL, NULL, 0);
        if (rc != LDAP_SUCCESS) code = rc;
        printf("search done: %s (%d)%s%s; %d entries, %d references\n", ldap_err2string(code), code,
               text != NULL && *text != '\0' ? ", " : "", text != NULL ? text : "", entries,
               references);
        ldap_memfree(text);
        status = code == LDAP_SUCCESS ? 0 : 1;
        done = 1;
        break;
      }
      default:
        break;
    }
    ldap_msgfree(msg);
  }
  ldap_unbind(ld);
  return status;
}
