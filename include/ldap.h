/*
 * ldap.h: the Almanac LDAP client library, a C API for LDAP versions 2
 * and 3.
 *
 * Contract: an LDAP handle is opaque and owned by the application from
 * ldap_init to the unbind family. Every result chain returned by
 * ldap_result is released with ldap_msgfree; every string with
 * ldap_memfree; value arrays with ldap_value_free / ldap_value_free_len;
 * control lists with ldap_controls_free; BerElements from the attribute
 * walkers with ldap_ber_free. Functions of the _ext family return an LDAP
 * result code; legacy asynchronous functions return a message ID or -1 with
 * the reason in the error state (ldap_get_lderrno); synchronous functions
 * return the server's result code. A null handle gives LDAP_PARAM_ERROR
 * (or -1) and records nothing. No function throws, logs or reads the
 * environment.
 */
#ifndef ALMANAC_LDAP_H
#define ALMANAC_LDAP_H

#include "lber.h"

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <sys/time.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque records. */
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

/* A request or response control. The control, its OID and its value are
 * three separate allocations; lists are null-terminated pointer arrays. */
typedef struct ldapcontrol {
  char *ldctl_oid;
  struct berval ldctl_value;
  char ldctl_iscritical;
} LDAPControl;

/* One modification of an add or modify request. */
typedef struct ldapmod {
  int mod_op;
  char *mod_type;
  union {
    char **modv_strvals;
    struct berval **modv_bvals;
  } mod_vals;
} LDAPMod;
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

/* Each section below belongs to one area of the library; declarations are
 * added when the function is implemented. */

/* @section core: handle, defaults, memory, locks and threads, options, errors, string arrays */
/* @end core */

/* @section engine: sockets, host lists, I/O tables, connections, ldap_result, messages, abandon, unbind */
/* @end engine */

/* @section controls: control records and the library's controls */
/* @end controls */

/* @section operations: bind, search, updates, extended operations */
/* @end operations */

/* @section parsing: entries, attributes, values, references, results, sorting */
/* @end parsing */

/* @section dn: distinguished names */
/* @end dn */

/* @section url: LDAP URLs */
/* @end url */

/* @section text: UTF-8 functions and pattern matching */
/* @end text */

/* @section cache: memory cache and legacy cache hooks */
/* @end cache */

/* @section utilities: filters, templates, formatting, search preferences, friendly names */
/* @end utilities */

#ifdef __cplusplus
}
#endif

#endif /* ALMANAC_LDAP_H */
