/*
 * sasl_bind.c: a SASL bind with a password mechanism, answering the
 * mechanism's questions from an interaction procedure.
 *
 *   sasl_bind URL MECHANISM USER PASSWORD_FILE
 *   sasl_bind ldap://127.0.0.1:389 SCRAM-SHA-256 ada ada.pw
 *   sasl_bind ldap://127.0.0.1:389 DIGEST-MD5 ada ada.pw
 *
 * Binds as USER (a SASL user name, which the server maps to an entry) with
 * the password read from PASSWORD_FILE, then prints the mechanism used,
 * the strength of the security layer it set up (DIGEST-MD5 encrypts the
 * connection unless told not to; SCRAM only authenticates) and the
 * identity the server now sees, asked with the "who am I" operation.
 *
 * The SASL work is done by the system's Cyrus SASL library, whose
 * mechanism plug-ins must be installed (Debian: libsasl2-modules). Its
 * header gives the record the interaction procedure fills in.
 *
 * Build: cc -std=c99 sasl_bind.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <sasl/sasl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

/* What the program knows, handed to the procedure as its defaults. */
struct answers {
  const char* user;
  const char* password;
};

/* Called by the bind whenever the mechanism needs answers: interact is an
 * array of questions ending with SASL_CB_LIST_END. Each answer must stay
 * valid until the bind returns; here they live in main. */
static int interact(LDAP* ld, unsigned flags, void* defaults, void* questions) {
  const struct answers* a = defaults;
  sasl_interact_t* q;
  (void)ld;
  (void)flags;
  for (q = questions; q->id != SASL_CB_LIST_END; q++) {
    const char* answer = NULL;
    switch (q->id) {
      case SASL_CB_AUTHNAME: /* who is authenticating */
        answer = a->user;
        break;
      case SASL_CB_PASS:
        answer = a->password;
        break;
      case SASL_CB_USER: /* whom to act as: "" means the same identity */
        answer = "";
        break;
      case SASL_CB_GETREALM: /* take the server's suggestion, if any */
        answer = q->defresult != NULL ? q->defresult : "";
        break;
      default:
        fprintf(stderr, "unexpected question from the mechanism: %s\n",
                q->prompt != NULL ? q->prompt : "?");
        return LDAP_PARAM_ERROR;
    }
    q->result = answer;
    q->len = (unsigned)strlen(answer);
  }
  return LDAP_SUCCESS;
}

int main(int argc, char** argv) {
  LDAP* ld;
  struct answers a;
  struct berval* identity = NULL;
  char password[256];
  char* mech = NULL;
  unsigned ssf = 0;
  int rc;

  if (argc != 5) {
    fprintf(stderr, "usage: %s URL MECHANISM USER PASSWORD_FILE\n", argv[0]);
    return 2;
  }
  if (read_secret(argv[4], password, sizeof password) != 0) return 2;
  a.user = argv[3];
  a.password = password;
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  /* LDAP_SASL_QUIET: never prompt; everything comes from the answers. */
  rc = ldap_sasl_interactive_bind_s(ld, NULL, argv[2], NULL, NULL, LDAP_SASL_QUIET, interact, &a);
  memset(password, 0, sizeof password);
  if (rc != LDAP_SUCCESS) {
    print_error(ld, "SASL bind", rc);
    ldap_unbind(ld);
    return 1;
  }
  ldap_get_option(ld, LDAP_OPT_X_SASL_MECH, &mech);
  ldap_get_option(ld, LDAP_OPT_X_SASL_SSF, &ssf);
  printf("bound with %s, security layer strength %u%s\n", mech != NULL ? mech : "?", ssf,
         ssf > 1    ? " (encrypted)"
         : ssf == 1 ? " (integrity only)"
                    : " (none)");
  ldap_memfree(mech);

  /* Asked over the security layer, when there is one. */
  rc = ldap_whoami_s(ld, &identity, NULL, NULL);
  if (rc == LDAP_SUCCESS && identity != NULL)
    printf("the server sees us as %.*s\n", (int)identity->bv_len, identity->bv_val);
  else
    fprintf(stderr, "who am I failed: %s (%d)\n", ldap_err2string(rc), rc);
  ber_bvfree(identity);
  ldap_unbind(ld);
  return rc == LDAP_SUCCESS ? 0 : 1;
}
