/*
 * starttls.c: upgrading a plain connection to TLS with StartTLS, checking
 * the server's certificate against a given CA.
 *
 *   starttls URL CA_FILE
 *   starttls ldap://127.0.0.1:389 /etc/ssl/certs/my-ca.pem
 *
 * Trusts only the CA certificates in CA_FILE (PEM), demands a valid
 * certificate for the host named in URL, and sends StartTLS. On success it
 * prints the protocol, the cipher and the server certificate's subject,
 * then reads the server's root entry over the encrypted connection. A
 * certificate that does not verify ends the connection: the program says
 * why and exits with status 1.
 *
 * Build: cc -std=c99 starttls.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

/* Prints a string option of the handle (each get hands out a copy). */
static void print_option(LDAP* ld, const char* label, int option) {
  char* value = NULL;
  if (ldap_get_option(ld, option, &value) == LDAP_OPT_SUCCESS && value != NULL)
    printf("  %s: %s\n", label, value);
  ldap_memfree(value);
}

int main(int argc, char** argv) {
  LDAP* ld;
  LDAPMessage* res = NULL;
  char* attrs[] = {"supportedLDAPVersion", NULL};
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int tls12 = LDAP_X_TLS_PROTOCOL_TLS1_2;
  int encrypted = 0;
  int rc;

  if (argc != 3) {
    fprintf(stderr, "usage: %s URL CA_FILE\n", argv[0]);
    return 2;
  }
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  /* These are the defaults, spelt out: a certificate is required and must
   * verify (chain and host name), and nothing older than TLS 1.2. The CA
   * file replaces the system's trusted certificates for this handle. */
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, argv[2]) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, "the TLS settings were refused\n");
    ldap_unbind(ld);
    return 1;
  }

  /* Opens the connection, asks the server to start TLS and verifies it. */
  rc = ldap_start_tls_s(ld, NULL, NULL);
  if (rc != LDAP_SUCCESS) {
    print_error(ld, "StartTLS", rc);
    ldap_unbind(ld);
    return 1;
  }
  ldap_get_option(ld, LDAP_OPT_X_TLS_ENCRYPTED, &encrypted);
  printf("StartTLS done, connection %s\n", encrypted ? "encrypted" : "NOT encrypted");
  print_option(ld, "protocol", LDAP_OPT_X_TLS_PROTOCOL_NAME);
  print_option(ld, "cipher", LDAP_OPT_X_TLS_CIPHER_NAME);
  print_option(ld, "server certificate", LDAP_OPT_X_TLS_PEER_SUBJECT);

  /* Everything from here on travels encrypted. */
  rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL, NULL,
                         LDAP_NO_LIMIT, &res);
  if (rc == LDAP_SUCCESS) {
    LDAPMessage* e = ldap_first_entry(ld, res);
    char** versions = e != NULL ? ldap_get_values(ld, e, "supportedLDAPVersion") : NULL;
    int i;
    printf("root entry read over TLS: protocol versions");
    for (i = 0; versions != NULL && versions[i] != NULL; i++) printf(" %s", versions[i]);
    printf("\n");
    ldap_value_free(versions);
  } else {
    fprintf(stderr, "search failed: %s (%d)\n", ldap_err2string(rc), rc);
  }
  ldap_msgfree(res);
  ldap_unbind(ld);
  return rc == LDAP_SUCCESS && encrypted ? 0 : 1;
}
