/*
 * example.h: the two chores every example program shares, kept here so
 * that each program shows only its own subject. Copy this file with the
 * program you start from.
 */
#ifndef ALMANAC_EXAMPLE_H
#define ALMANAC_EXAMPLE_H

#include <ldap.h>
#include <stdio.h>
#include <string.h>

/* Makes a handle for an LDAP URL: "ldap://host:port" (plain, or upgraded
 * later with StartTLS) or "ldaps://host:port" (TLS from the start). The
 * handle speaks protocol version 3 and has no connection yet: the first
 * operation opens it. Returns NULL after printing why. */
static inline LDAP* open_url(const char* url) {
  LDAPURLDesc* lud = NULL;
  LDAP* ld;
  int secure, port;

  if (ldap_url_parse_no_defaults(url, &lud, 0) != 0) {
    fprintf(stderr, "not an LDAP URL: %s\n", url);
    return NULL;
  }
  secure = (lud->lud_options & LDAP_URL_OPT_SECURE) != 0;
  port = lud->lud_port != 0 ? lud->lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
  /* ldap_init takes a host name (NULL: this machine) and a port. */
  ld = ldap_init(lud->lud_host, port);
  ldap_free_urldesc(lud);
  if (ld == NULL) {
    perror("ldap_init");
    return NULL;
  }
  if (secure && ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, "cannot ask for TLS\n");
    ldap_unbind(ld);
    return NULL;
  }
  return ld;
}

/* Prints a failed operation on standard error: the result code, with the
 * text and the matched DN the server sent with it, which the library
 * keeps in the handle's error state (per thread) until the next call. */
static inline void print_error(LDAP* ld, const char* what, int rc) {
  char *matched = NULL, *text = NULL;
  ldap_get_lderrno(ld, &matched, &text);
  fprintf(stderr, "%s failed: %s (%d)", what, ldap_err2string(rc), rc);
  if (text != NULL && *text != '\0') fprintf(stderr, ": %s", text);
  fprintf(stderr, "\n");
  if (matched != NULL && *matched != '\0') fprintf(stderr, "the server knows %s\n", matched);
}

/* Reads a password from the first line of a file into buf: a password on
 * the command line would be visible to every user of the machine. Returns
 * 0, or -1 after printing why. */
static inline int read_secret(const char* path, char* buf, size_t size) {
  FILE* f = fopen(path, "r");
  int ok = f != NULL && fgets(buf, (int)size, f) != NULL;
  if (f != NULL) fclose(f);
  if (!ok) {
    fprintf(stderr, "cannot read a password from %s\n", path);
    buf[0] = '\0';
    return -1;
  }
  buf[strcspn(buf, "\r\n")] = '\0';
  return 0;
}

#endif /* ALMANAC_EXAMPLE_H */
