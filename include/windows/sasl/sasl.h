/* The SASL interaction record and callback identifiers for programs built
 * against Almanac where Cyrus SASL's headers do not exist (Windows).
 *
 * The layout and the values are Cyrus SASL's, so that one interaction
 * procedure for ldap_sasl_interactive_bind_s compiles unchanged on both
 * platforms: it includes <sasl/sasl.h>, which is Cyrus's on Linux and this
 * file on Windows (installed as include/almanac/sasl/sasl.h). Only the
 * parts an interaction procedure uses are here; the rest of Cyrus's API is
 * not provided. */
#ifndef ALMANAC_SASL_SASL_H
#define ALMANAC_SASL_SASL_H

/* Cyrus's own header, if it came first, already defines all of this. */
#ifndef SASL_CB_LIST_END

#ifdef __cplusplus
extern "C" {
#endif

/* One question a mechanism asks through the interaction procedure: the
 * procedure sets result (and len) to its answer, which must stay valid
 * until the bind returns. */
typedef struct sasl_interact {
  unsigned long id;       /* SASL_CB_* */
  const char *challenge;  /* a challenge to show, or NULL */
  const char *prompt;     /* the question, in English */
  const char *defresult;  /* a default answer, or NULL */
  const void *result;     /* set by the procedure */
  unsigned len;           /* set by the procedure: the answer's length */
} sasl_interact_t;

#define SASL_CB_LIST_END 0 /* ends the list of questions */
#define SASL_CB_GETOPT 1
#define SASL_CB_LOG 2
#define SASL_CB_GETPATH 3
#define SASL_CB_VERIFYFILE 4
#define SASL_CB_GETCONFPATH 5
#define SASL_CB_USER 0x4001     /* the authorisation identity (may stay empty) */
#define SASL_CB_AUTHNAME 0x4002 /* the authentication identity */
#define SASL_CB_LANGUAGE 0x4003
#define SASL_CB_PASS 0x4004 /* the password */
#define SASL_CB_ECHOPROMPT 0x4005
#define SASL_CB_NOECHOPROMPT 0x4006
#define SASL_CB_CNONCE 0x4007
#define SASL_CB_GETREALM 0x4008 /* the realm */
#define SASL_CB_PROXY_POLICY 0x8001

/* The security property flags of LDAP_OPT_X_SASL_SECPROPS' keywords. */
#define SASL_SEC_NOPLAINTEXT 0x0001
#define SASL_SEC_NOACTIVE 0x0002
#define SASL_SEC_NODICTIONARY 0x0004
#define SASL_SEC_FORWARD_SECRECY 0x0008
#define SASL_SEC_NOANONYMOUS 0x0010
#define SASL_SEC_PASS_CREDENTIALS 0x0020
#define SASL_SEC_MUTUAL_AUTH 0x0040

#ifdef __cplusplus
}
#endif

#endif /* SASL_CB_LIST_END */

#endif /* ALMANAC_SASL_SASL_H */
