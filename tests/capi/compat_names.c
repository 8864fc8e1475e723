/* The names programs written for other LDAP C libraries use, with the
 * numbers and values those programs were built with, as a C99 program sees
 * them; and none of that library's vendor macros, which would switch such
 * programs to its own, different signatures. */
#include <lber.h>
#include <ldap.h>
#include <stdio.h>
#include <string.h>

#if defined(LDAP_API_FEATURE_X_OPENLDAP) || defined(LDAP_VENDOR_VERSION_MAJOR)
#error "another library's vendor macro is defined"
#endif

/* Counts failed checks; each check still runs after an earlier one fails, and main returns 1 if
   this is above zero. */
static int failures = 0;
/* Prints the file, the line and the condition's own text, then counts the failure instead of
   stopping, so one run reports every mismatch; the do-while(0) wrapper makes the macro a single
   statement that is safe after an unbraced if. */
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

int main(void) {
  /* Each row holds a name's text, the value the header gives it and the value expected; the text
     is kept only for the message, since the macro itself is already replaced. Values are widened
     to long so one printf format covers every row. Two rows may expect the same value, as the _ID
     and _GEN rows both expect 0x80: the table checks each value alone, not that they differ. */
  static const struct {
    const char *name;
    long value;
    long want;
  } numbers[] = {
      {"LDAP_DEREF_NEVER", LDAP_DEREF_NEVER, 0},
      {"LDAP_DEREF_SEARCHING", LDAP_DEREF_SEARCHING, 1},
      {"LDAP_DEREF_FINDING", LDAP_DEREF_FINDING, 2},
      {"LDAP_DEREF_ALWAYS", LDAP_DEREF_ALWAYS, 3},
      {"LDAP_TAG_EXOP_MODIFY_PASSWD_ID", (long)LDAP_TAG_EXOP_MODIFY_PASSWD_ID, 0x80},
      {"LDAP_TAG_EXOP_MODIFY_PASSWD_OLD", (long)LDAP_TAG_EXOP_MODIFY_PASSWD_OLD, 0x81},
      {"LDAP_TAG_EXOP_MODIFY_PASSWD_NEW", (long)LDAP_TAG_EXOP_MODIFY_PASSWD_NEW, 0x82},
      {"LDAP_TAG_EXOP_MODIFY_PASSWD_GEN", (long)LDAP_TAG_EXOP_MODIFY_PASSWD_GEN, 0x80},
      {"LDAP_OPT_X_TLS", LDAP_OPT_X_TLS, 0x6000},
      {"LDAP_OPT_X_TLS_CACERTFILE", LDAP_OPT_X_TLS_CACERTFILE, 0x6002},
      {"LDAP_OPT_X_TLS_CACERTDIR", LDAP_OPT_X_TLS_CACERTDIR, 0x6003},
      {"LDAP_OPT_X_TLS_CERTFILE", LDAP_OPT_X_TLS_CERTFILE, 0x6004},
      {"LDAP_OPT_X_TLS_KEYFILE", LDAP_OPT_X_TLS_KEYFILE, 0x6005},
      {"LDAP_OPT_X_TLS_REQUIRE_CERT", LDAP_OPT_X_TLS_REQUIRE_CERT, 0x6006},
      {"LDAP_OPT_X_TLS_PROTOCOL_MIN", LDAP_OPT_X_TLS_PROTOCOL_MIN, 0x6007},
      {"LDAP_OPT_X_TLS_CIPHER_SUITE", LDAP_OPT_X_TLS_CIPHER_SUITE, 0x6008},
      {"LDAP_OPT_X_TLS_NEWCTX", LDAP_OPT_X_TLS_NEWCTX, 0x600f},
      {"LDAP_OPT_X_TLS_VERSION", LDAP_OPT_X_TLS_VERSION, 0x6013},
      {"LDAP_OPT_X_TLS_CIPHER", LDAP_OPT_X_TLS_CIPHER, 0x6014},
      {"LDAP_OPT_X_TLS_PEERCERT", LDAP_OPT_X_TLS_PEERCERT, 0x6015},
      {"LDAP_OPT_X_TLS_PROTOCOL_MAX", LDAP_OPT_X_TLS_PROTOCOL_MAX, 0x601b},
      {"LDAP_OPT_X_TLS_NEVER", LDAP_OPT_X_TLS_NEVER, 0},
      {"LDAP_OPT_X_TLS_HARD", LDAP_OPT_X_TLS_HARD, 1},
      {"LDAP_OPT_X_TLS_DEMAND", LDAP_OPT_X_TLS_DEMAND, 2},
      {"LDAP_OPT_X_TLS_ALLOW", LDAP_OPT_X_TLS_ALLOW, 3},
      {"LDAP_OPT_X_TLS_TRY", LDAP_OPT_X_TLS_TRY, 4},
      {"LDAP_OPT_X_SASL_MECH", LDAP_OPT_X_SASL_MECH, 0x6100},
      {"LDAP_OPT_X_SASL_REALM", LDAP_OPT_X_SASL_REALM, 0x6101},
      {"LDAP_OPT_X_SASL_AUTHCID", LDAP_OPT_X_SASL_AUTHCID, 0x6102},
      {"LDAP_OPT_X_SASL_AUTHZID", LDAP_OPT_X_SASL_AUTHZID, 0x6103},
      {"LDAP_OPT_X_SASL_SSF", LDAP_OPT_X_SASL_SSF, 0x6104},
      {"LDAP_OPT_X_SASL_SSF_EXTERNAL", LDAP_OPT_X_SASL_SSF_EXTERNAL, 0x6105},
      {"LDAP_OPT_X_SASL_SECPROPS", LDAP_OPT_X_SASL_SECPROPS, 0x6106},
      {"LDAP_OPT_X_SASL_SSF_MIN", LDAP_OPT_X_SASL_SSF_MIN, 0x6107},
      {"LDAP_OPT_X_SASL_SSF_MAX", LDAP_OPT_X_SASL_SSF_MAX, 0x6108},
      {"LDAP_OPT_X_SASL_MAXBUFSIZE", LDAP_OPT_X_SASL_MAXBUFSIZE, 0x6109},
      {"LDAP_OPT_X_SASL_MECHLIST", LDAP_OPT_X_SASL_MECHLIST, 0x610a},
      {"LDAP_OPT_X_SASL_NOCANON", LDAP_OPT_X_SASL_NOCANON, 0x610b},
      {"LDAP_OPT_X_SASL_USERNAME", LDAP_OPT_X_SASL_USERNAME, 0x610c},
      {"LDAP_OPT_X_SASL_CBINDING", LDAP_OPT_X_SASL_CBINDING, 0x610e},
      {"LDAP_OPT_X_SASL_CBINDING_NONE", LDAP_OPT_X_SASL_CBINDING_NONE, 0},
      {"LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE", LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, 1},
      {"LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT", LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, 2},
      {"LDAP_OPT_TIMEOUT", LDAP_OPT_TIMEOUT, 0x5002},
      {"LDAP_OPT_NETWORK_TIMEOUT", LDAP_OPT_NETWORK_TIMEOUT, 0x5005},
      {"LDAP_OPT_URI", LDAP_OPT_URI, 0x5006},
      {"LDAP_OPT_DEFBASE", LDAP_OPT_DEFBASE, 0x5009},
      {"LDAP_OPT_RESULT_CODE", LDAP_OPT_RESULT_CODE, 0x31},
      {"LDAP_OPT_DIAGNOSTIC_MESSAGE", LDAP_OPT_DIAGNOSTIC_MESSAGE, 0x32},
  };
  size_t i;
  LDAP *ld = NULL;
  char *uri = NULL;
  /* level starts at -1, not 1, so the read-back below cannot pass on the variable's starting
     value. */
  int hard = LDAP_OPT_X_TLS_HARD, level = -1;
  BerElement *ber;
  struct berval *flat = NULL;
  /* The row count comes from the array's size, so adding a row needs no other change. */
  for (i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    if (numbers[i].value != numbers[i].want) {
      /* %#lx prints hexadecimal with a 0x prefix, as in "LDAP_OPT_X_TLS is 0x6001, not 0x6000"; a
         zero prints as plain 0. */
      fprintf(stderr, "%s is %#lx, not %#lx\n", numbers[i].name, numbers[i].value, numbers[i].want);
      ++failures;
    }
  }
  CHECK(strcmp(LDAP_EXOP_MODIFY_PASSWD, "1.3.6.1.4.1.4203.1.11.1") == 0);
  CHECK(strcmp(LDAP_EXOP_WHO_AM_I, "1.3.6.1.4.1.4203.1.11.3") == 0);

  /* A handle from URLs, the certificate level as ported programs set it. */
  CHECK(ldap_initialize(&ld, "ldap://127.0.0.1:1 ldap://localhost:2") == LDAP_SUCCESS && ld != NULL);
  /* The returned string is a new allocation, freed with ber_memfree below; both URLs must come
     back as one space-separated string, in their given order. */
  CHECK(ldap_get_option(ld, LDAP_OPT_URI, &uri) == LDAP_OPT_SUCCESS && uri != NULL &&
        strcmp(uri, "ldap://127.0.0.1:1 ldap://localhost:2") == 0);
  ber_memfree(uri);
  CHECK(ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &hard) == LDAP_OPT_SUCCESS);
  /* The level is set with the named constant but read back as a plain 1, so the constant and the
     stored number must agree. */
  CHECK(ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &level) == LDAP_OPT_SUCCESS && level == 1);
  CHECK(ldap_unbind_ext_s(ld, NULL, NULL) == LDAP_SUCCESS);
  /* ld is pointed at a local, non-null address so the next check proves that a failed
     ldap_initialize writes NULL into it instead of leaving it as it was. */
  ld = (LDAP *)&level;
  CHECK(ldap_initialize(&ld, "not a url") == LDAP_PARAM_ERROR && ld == NULL);

  /* The RFC 3062 request as such programs write it. */
  ber = ber_alloc_t(LBER_USE_DER);
  CHECK(ber != NULL);
  CHECK(ber_printf(ber, "{tsN}", LDAP_TAG_EXOP_MODIFY_PASSWD_ID, "uid=a") != -1);
  /* 9 bytes is a two-byte sequence header plus the seven-byte element inside it: one tag byte, one
     length byte and the five bytes of uid=a. */
  CHECK(ber_flatten(ber, &flat) == 0 && flat != NULL && flat->bv_len == 9);
  ber_bvfree(flat);
  /* The second argument 1 frees the element's buffer as well as the element. */
  ber_free(ber, 1);

  if (failures == 0) printf("names of ported programs: all checks passed\n");
  /* The exit status is the test result: 0 only when no check failed. */
  return failures == 0 ? 0 : 1;
}
