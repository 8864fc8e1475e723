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

/* Versions and ports. */
#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION LDAP_VERSION3
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3
#define LDAP_PORT 389
#define LDAPS_PORT 636
#define LDAP_PORT_MAX 65535

/* Values of LDAP_OPT_DEREF: when aliases are dereferenced in a search. */
#define LDAP_DEREF_NEVER 0x00
#define LDAP_DEREF_SEARCHING 0x01
#define LDAP_DEREF_FINDING 0x02
#define LDAP_DEREF_ALWAYS 0x03

/* API information (option LDAP_OPT_API_INFO). */
#define LDAP_API_VERSION 2005
#define LDAP_VENDOR_NAME "Almanac"
#define LDAP_VENDOR_VERSION 607
#define LDAP_API_INFO_VERSION 1
#define LDAP_FEATURE_INFO_VERSION 1

/* Result codes. */
#define LDAP_SUCCESS 0x00
#define LDAP_OPERATIONS_ERROR 0x01
#define LDAP_PROTOCOL_ERROR 0x02
#define LDAP_TIMELIMIT_EXCEEDED 0x03
#define LDAP_SIZELIMIT_EXCEEDED 0x04
#define LDAP_COMPARE_FALSE 0x05
#define LDAP_COMPARE_TRUE 0x06
#define LDAP_STRONG_AUTH_NOT_SUPPORTED 0x07
#define LDAP_AUTH_METHOD_NOT_SUPPORTED LDAP_STRONG_AUTH_NOT_SUPPORTED
#define LDAP_STRONG_AUTH_REQUIRED 0x08
#define LDAP_PARTIAL_RESULTS 0x09
#define LDAP_PARTIAL_RESULTS_REFERRAL LDAP_PARTIAL_RESULTS
#define LDAP_REFERRAL 0x0a
#define LDAP_ADMINLIMIT_EXCEEDED 0x0b
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e
#define LDAP_NO_SUCH_ATTRIBUTE 0x10
#define LDAP_UNDEFINED_TYPE 0x11
#define LDAP_INAPPROPRIATE_MATCHING 0x12
#define LDAP_CONSTRAINT_VIOLATION 0x13
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14
#define LDAP_INVALID_SYNTAX 0x15
#define LDAP_NO_SUCH_OBJECT 0x20
#define LDAP_ALIAS_PROBLEM 0x21
#define LDAP_INVALID_DN_SYNTAX 0x22
#define LDAP_IS_LEAF 0x23
#define LDAP_ALIAS_DEREF_PROBLEM 0x24
#define LDAP_INAPPROPRIATE_AUTH 0x30
#define LDAP_INVALID_CREDENTIALS 0x31
#define LDAP_INSUFFICIENT_ACCESS 0x32
#define LDAP_BUSY 0x33
#define LDAP_UNAVAILABLE 0x34
#define LDAP_UNWILLING_TO_PERFORM 0x35
#define LDAP_LOOP_DETECT 0x36
#define LDAP_SORT_CONTROL_MISSING 0x3c
#define LDAP_OFFSET_RANGE_ERROR 0x3d
#define LDAP_INDEX_RANGE_ERROR LDAP_OFFSET_RANGE_ERROR
#define LDAP_NAMING_VIOLATION 0x40
#define LDAP_OBJECT_CLASS_VIOLATION 0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42
#define LDAP_NOT_ALLOWED_ON_RDN 0x43
#define LDAP_ALREADY_EXISTS 0x44
#define LDAP_NO_OBJECT_CLASS_MODS 0x45
#define LDAP_RESULTS_TOO_LARGE 0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47
#define LDAP_OTHER 0x50
#define LDAP_SERVER_DOWN 0x51
#define LDAP_LOCAL_ERROR 0x52
#define LDAP_ENCODING_ERROR 0x53
#define LDAP_DECODING_ERROR 0x54
#define LDAP_TIMEOUT 0x55
#define LDAP_AUTH_UNKNOWN 0x56
#define LDAP_FILTER_ERROR 0x57
#define LDAP_USER_CANCELLED 0x58
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a
#define LDAP_CONNECT_ERROR 0x5b
#define LDAP_NOT_SUPPORTED 0x5c
#define LDAP_CONTROL_NOT_FOUND 0x5d
#define LDAP_NO_RESULTS_RETURNED 0x5e
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f
#define LDAP_CLIENT_LOOP 0x60
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x61

/* Option numbers for ldap_get_option and ldap_set_option. The second name
 * of a pair is the spelling older programs use. */
#define LDAP_OPT_API_INFO 0x00
#define LDAP_OPT_X_DESCRIPTOR 0x01
#define LDAP_OPT_DESC LDAP_OPT_X_DESCRIPTOR
#define LDAP_OPT_DEREF 0x02
#define LDAP_OPT_SIZELIMIT 0x03
#define LDAP_OPT_TIMELIMIT 0x04
#define LDAP_OPT_X_THREAD_FUNCTIONS 0x05
#define LDAP_OPT_THREAD_FN_PTRS LDAP_OPT_X_THREAD_FUNCTIONS
#define LDAP_OPT_X_REBIND_FUNCTION 0x06
#define LDAP_OPT_REBIND_FN LDAP_OPT_X_REBIND_FUNCTION
#define LDAP_OPT_X_REBIND_ARGUMENT 0x07
#define LDAP_OPT_REBIND_ARG LDAP_OPT_X_REBIND_ARGUMENT
#define LDAP_OPT_REFERRALS 0x08
#define LDAP_OPT_RESTART 0x09
#define LDAP_OPT_X_SECURE 0x0a
#define LDAP_OPT_SSL LDAP_OPT_X_SECURE
#define LDAP_OPT_X_IO_FUNCTIONS 0x0b
#define LDAP_OPT_IO_FN_PTRS LDAP_OPT_X_IO_FUNCTIONS
#define LDAP_OPT_X_CACHE_FUNCTIONS 0x0d
#define LDAP_OPT_CACHE_FN_PTRS LDAP_OPT_X_CACHE_FUNCTIONS
#define LDAP_OPT_X_CACHE_STRATEGY 0x0e
#define LDAP_OPT_CACHE_STRATEGY LDAP_OPT_X_CACHE_STRATEGY
#define LDAP_OPT_X_CACHE_ENABLE 0x0f
#define LDAP_OPT_CACHE_ENABLE LDAP_OPT_X_CACHE_ENABLE
#define LDAP_OPT_X_REFERRAL_HOP_LIMIT 0x10
#define LDAP_OPT_REFERRAL_HOP_LIMIT LDAP_OPT_X_REFERRAL_HOP_LIMIT
#define LDAP_OPT_PROTOCOL_VERSION 0x11
#define LDAP_OPT_SERVER_CONTROLS 0x12
#define LDAP_OPT_CLIENT_CONTROLS 0x13
#define LDAP_OPT_X_PREFERRED_LANGUAGE 0x14
#define LDAP_OPT_PREFERRED_LANGUAGE LDAP_OPT_X_PREFERRED_LANGUAGE
#define LDAP_OPT_API_FEATURE_INFO 0x15
#define LDAP_OPT_HOST_NAME 0x30
#define LDAP_OPT_ERROR_NUMBER 0x31
#define LDAP_OPT_RESULT_CODE LDAP_OPT_ERROR_NUMBER
#define LDAP_OPT_ERROR_STRING 0x32
#define LDAP_OPT_DIAGNOSTIC_MESSAGE LDAP_OPT_ERROR_STRING
#define LDAP_OPT_MATCHED_DN 0x33
/* struct timeval: the time-out of the synchronous calls that take none
 * (ldap_search_s, ldap_simple_bind_s, ldap_modify_ext_s, ...); a call that
 * runs out abandons its request and returns LDAP_TIMEOUT. Set with a
 * const struct timeval * (NULL: no limit, the default); get with a
 * struct timeval ** that receives a copy (ldap_memfree) or NULL. */
#define LDAP_OPT_TIMEOUT 0x5002
/* struct timeval: the connect time-out, LDAP_OPT_X_CONNECT_TIMEOUT in
 * seconds and microseconds. Set and get as LDAP_OPT_TIMEOUT. */
#define LDAP_OPT_NETWORK_TIMEOUT 0x5005
/* char *: the servers as a list of ldap://, ldaps:// or ldapi:// URLs
 * separated by spaces or commas, as ldap_initialize takes it. Setting it
 * replaces LDAP_OPT_HOST_NAME and the secure switch for the next default
 * connection; getting it gives the list back as set (a copy, ldap_memfree),
 * or NULL when the servers were given otherwise. */
#define LDAP_OPT_URI 0x5006
/* char *: a search base kept for the application (the library never uses
 * it); copied in and handed out as a copy. */
#define LDAP_OPT_DEFBASE 0x5009
#define LDAP_OPT_X_DNS_FUNCTIONS 0x60
#define LDAP_OPT_DNS_FN_PTRS LDAP_OPT_X_DNS_FUNCTIONS
#define LDAP_OPT_X_MEMALLOC_FUNCTIONS 0x61
#define LDAP_OPT_MEMALLOC_FN_PTRS LDAP_OPT_X_MEMALLOC_FUNCTIONS
#define LDAP_OPT_X_RECONNECT 0x62
#define LDAP_OPT_RECONNECT LDAP_OPT_X_RECONNECT
#define LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS 0x65
#define LDAP_OPT_EXTRA_THREAD_FN_PTRS LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS
#define LDAP_OPT_X_SPARE_FLAG 0x66
#define LDAP_OPT_X_IGNORED 0x6e
#define LDAP_OPT_X_EXTIO_FUNCTIONS 0x4f00
#define LDAP_X_OPT_EXTIO_FN_PTRS LDAP_OPT_X_EXTIO_FUNCTIONS
#define LDAP_OPT_X_CONNECT_TIMEOUT 0x4f01
#define LDAP_X_OPT_CONNECT_TIMEOUT LDAP_OPT_X_CONNECT_TIMEOUT
#define LDAP_OPT_X_SOCKET_ARGUMENT 0x4f02
#define LDAP_X_OPT_SOCKETARG LDAP_OPT_X_SOCKET_ARGUMENT
#define LDAP_OPT_X_SOCKBUF 0x4f03
#define LDAP_X_OPT_SOCKBUF LDAP_OPT_X_SOCKBUF
/* The protocol trace: what the library sends and receives, one line of
 * text per event, for finding out why a bind fails or a search comes back
 * empty. Off unless asked for. Settable on a handle and, with a null
 * handle, on the defaults new handles copy; the environment variable
 * ALMANAC_TRACE=LEVEL sets the defaults' level when the library starts
 * (a number as below; -1 means the highest level; a word that is not a
 * number means level 1; empty or 0 leaves the trace off).
 *
 * int: LDAP_OPT_X_TRACE_LEVEL. 0 (LDAP_TRACE_OFF) traces nothing;
 * 1 (LDAP_TRACE_EVENTS) traces connections opened, refused, closed and
 * lost, TLS and StartTLS, each request (message ID, operation, DN, scope,
 * filter, attributes, controls), each response (result code and text,
 * matched DN, entries and references counted, time since the request),
 * referral hops, rebinding and SASL steps; 2 (LDAP_TRACE_MESSAGES) adds a
 * hex dump of every message. Higher numbers act as 2; a negative level is
 * refused with LDAP_PARAM_ERROR.
 *
 * LDAP_TRACE_CALLBACK *: LDAP_OPT_X_TRACE_FUNCTION receives each line
 * (without a line end) and the argument set with LDAP_OPT_X_TRACE_ARGUMENT
 * (void *). The line is the library's and valid only during the call.
 * Calls are serialised across the process, so lines never mix; the
 * function must not call the library itself. NULL restores the default,
 * which writes each line to the standard error stream.
 *
 * Secrets never appear at any level, the hex dump included: simple-bind
 * passwords, SASL credentials, the values of a password modify request
 * and of its response, and the values of password attributes (userPassword,
 * unicodePwd, authPassword, by name or OID) are replaced by
 * "(N bytes hidden)". LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES (char **, a
 * NULL-terminated list of attribute names or OIDs) adds attributes to
 * those; setting replaces the list added before (NULL clears it), getting
 * gives a copy to release with ldap_value_free (NULL when none). */
#define LDAP_OPT_X_TRACE_LEVEL 0x4f10
#define LDAP_OPT_X_TRACE_FUNCTION 0x4f11
#define LDAP_OPT_X_TRACE_SECRET_ATTRIBUTES 0x4f12
#define LDAP_OPT_X_TRACE_ARGUMENT 0x4f13
/* TCP keepalive of every connection the library opens (int, seconds; 0, the
   default, keeps the system's value): the idle time before the first probe,
   the number of unanswered probes that end the connection, and the time
   between probes. */
#define LDAP_OPT_X_KEEPALIVE_IDLE 0x6300
#define LDAP_OPT_X_KEEPALIVE_PROBES 0x6301
#define LDAP_OPT_X_KEEPALIVE_INTERVAL 0x6302
#define LDAP_TRACE_OFF 0
#define LDAP_TRACE_EVENTS 1
#define LDAP_TRACE_MESSAGES 2
/* SASL (interactive binds). Read-only, describing the last successful
 * ldap_sasl_interactive_bind_s on the handle (NULL or 0 before one):
 * LDAP_OPT_X_SASL_MECH, _AUTHCID and _AUTHZID give a char ** that receives
 * a copy (release with ldap_memfree); LDAP_OPT_X_SASL_SSF an unsigned int,
 * the strength of the security layer now under the connection (0: none;
 * 1: integrity only; above 1: confidentiality of about that many key
 * bits). LDAP_OPT_X_SASL_SECPROPS takes and gives text: a comma-separated
 * list of "none", "noplain", "noactive", "nodict", "noanonymous",
 * "forwardsec", "passcred", "minssf=N", "maxssf=N" and "maxbufsize=N", for
 * example "minssf=56,maxssf=256,noplain,noanonymous"; NULL clears it, an
 * unknown word is refused (LDAP_PARAM_ERROR). It is a setting of a handle,
 * not of the defaults, and applies to the binds that follow. */
#define LDAP_OPT_X_SASL_MECH 0x6100
#define LDAP_OPT_X_SASL_AUTHCID 0x6102
#define LDAP_OPT_X_SASL_AUTHZID 0x6103
#define LDAP_OPT_X_SASL_SSF 0x6104
#define LDAP_OPT_X_SASL_SECPROPS 0x6106
/* Further SASL settings of a handle, for the binds that follow (not of the
 * defaults). char *: the realm offered as the default answer when a
 * mechanism asks for one (a copy is kept; get gives a copy). */
#define LDAP_OPT_X_SASL_REALM 0x6101
/* ber_len_t, set only: the strength of what already protects the
 * connection outside the library's knowledge (an IPsec tunnel, say),
 * counted towards the minimum strength. It replaces what the library
 * finds itself (TLS, a local socket); 0 restores that. */
#define LDAP_OPT_X_SASL_SSF_EXTERNAL 0x6105
/* ber_len_t: the lowest and highest security-layer strength and the
 * largest security-layer buffer accepted; each overrides the same setting
 * of LDAP_OPT_X_SASL_SECPROPS. Get gives the value in effect. */
#define LDAP_OPT_X_SASL_SSF_MIN 0x6107
#define LDAP_OPT_X_SASL_SSF_MAX 0x6108
#define LDAP_OPT_X_SASL_MAXBUFSIZE 0x6109
/* char **, get only: the null-terminated list of mechanisms the SASL
 * library on this machine offers; owned by that library, not to be freed.
 * NULL when the library was built without SASL. */
#define LDAP_OPT_X_SASL_MECHLIST 0x610a
/* char *, get only: the user name the last successful interactive bind
 * authenticated as (the same as LDAP_OPT_X_SASL_AUTHCID); a copy. */
#define LDAP_OPT_X_SASL_USERNAME 0x610c
/* LDAP_OPT_ON (the default) / LDAP_OPT_OFF: with ON, the host name given
 * to the library is the one the mechanisms use (the Kerberos service
 * principal is ldap/<that name>); with OFF, the address the connection
 * reached is looked up and the name it maps to is used instead. Get gives
 * an int (1 or 0). */
#define LDAP_OPT_X_SASL_NOCANON 0x610b
/* int: the TLS channel binding handed to the mechanisms that can carry it
 * (the -PLUS SCRAM forms, GSSAPI, GSS-SPNEGO): LDAP_OPT_X_SASL_CBINDING_NONE
 * (the default), _TLS_UNIQUE (TLS 1.2 and earlier only) or _TLS_ENDPOINT
 * (the hash of the server's certificate). With a binding set and TLS
 * under the bind, a -PLUS mechanism the server offers is preferred. */
#define LDAP_OPT_X_SASL_CBINDING 0x610e
#define LDAP_OPT_X_SASL_CBINDING_NONE 0
#define LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE 1
#define LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT 2

/* TLS on the library's own connections (ldaps:// URLs, LDAP_OPT_X_TLS,
 * secure referrals and ldap_start_tls_s). Settable on a handle and, with a
 * null handle, on the defaults new handles copy; referral connections use
 * their handle's settings. They do not apply when the application has
 * installed its own I/O functions, which then make secure connections
 * themselves. File and string values are copied; a null value restores the
 * default. Getting a string option returns a copy (ldap_memfree) or null.
 * A change applies to the handle's next connection. The numbers are those
 * programs written for other LDAP C libraries use. */
/* int: LDAP_OPT_X_TLS_HARD makes the default connection TLS from the
 * connect on (as an ldaps:// URL does), LDAP_OPT_X_TLS_NEVER plain. The
 * same switch as LDAP_OPT_X_SECURE, taking an int instead of a pointer. */
#define LDAP_OPT_X_TLS 0x6000
/* char *: file of trusted CA certificates (PEM). Default: the system's. */
#define LDAP_OPT_X_TLS_CACERTFILE 0x6002
/* char *: directory of trusted CA certificates (hashed names, as made by
 * "openssl rehash"). Default: the system's. */
#define LDAP_OPT_X_TLS_CACERTDIR 0x6003
/* char *: the client certificate (PEM), sent when a server asks for one. */
#define LDAP_OPT_X_TLS_CERTFILE 0x6004
/* char *: the private key of the client certificate (PEM). */
#define LDAP_OPT_X_TLS_KEYFILE 0x6005
/* int: how the server's certificate is checked, one of the values below.
 * Default LDAP_OPT_X_TLS_DEMAND. */
#define LDAP_OPT_X_TLS_REQUIRE_CERT 0x6006
/* int: lowest protocol version accepted, one of LDAP_X_TLS_PROTOCOL_*
 * ((major << 8) + minor). Default LDAP_X_TLS_PROTOCOL_TLS1_2. */
#define LDAP_OPT_X_TLS_PROTOCOL_MIN 0x6007
/* char *: OpenSSL cipher list for TLS 1.2 and below (e.g.
 * "ECDHE+AESGCM"). Default: OpenSSL's. */
#define LDAP_OPT_X_TLS_CIPHER_SUITE 0x6008
/* int, set only: the handle's next connection gets a TLS context of its
 * own, reading the certificate and key files again (changed settings
 * always take effect for the next connection). */
#define LDAP_OPT_X_TLS_NEWCTX 0x600f
/* char *, get only: the negotiated protocol of the default connection
 * (e.g. "TLSv1.3"), or null when it is not encrypted. */
#define LDAP_OPT_X_TLS_VERSION 0x6013
/* char *, get only: the negotiated cipher of the default connection, or
 * null. */
#define LDAP_OPT_X_TLS_CIPHER 0x6014
/* struct berval *, get only: the server certificate of the default
 * connection in DER ({0, NULL} when there is none); release bv_val with
 * ber_memfree. */
#define LDAP_OPT_X_TLS_PEERCERT 0x6015
/* int: highest protocol version accepted, as LDAP_OPT_X_TLS_PROTOCOL_MIN;
 * 0 (the default) means the highest the library knows. */
#define LDAP_OPT_X_TLS_PROTOCOL_MAX 0x601b
/* int, get only: 1 when the handle's default connection is encrypted. */
#define LDAP_OPT_X_TLS_ENCRYPTED 0x4f04
/* char *, get only: the same text as LDAP_OPT_X_TLS_VERSION. */
#define LDAP_OPT_X_TLS_PROTOCOL_NAME 0x4f05
/* char *, get only: the same text as LDAP_OPT_X_TLS_CIPHER. */
#define LDAP_OPT_X_TLS_CIPHER_NAME 0x4f06
/* char *, get only: the subject of the server's certificate on the default
 * connection, as an RFC 4514 string. */
#define LDAP_OPT_X_TLS_PEER_SUBJECT 0x4f07
/* LDAP_OPT_ON (the default) / LDAP_OPT_OFF: keep the sessions servers
 * hand out and resume them on the next connection to the same host name
 * and port with the same TLS settings; read back as an int (1 or 0). */
#define LDAP_OPT_X_TLS_SESSION_CACHE 0x4f08
/* int, get only: 1 when the handle's default connection resumed an
 * earlier TLS session. */
#define LDAP_OPT_X_TLS_RESUMED 0x4f09

/* Values of LDAP_OPT_X_TLS and of LDAP_OPT_X_TLS_REQUIRE_CERT. For the
 * certificate check: NEVER asks for no certificate and checks nothing;
 * ALLOW checks and ignores a failure; TRY, DEMAND and HARD all require the
 * server's certificate to chain to a trusted CA and to name the host. */
#define LDAP_OPT_X_TLS_NEVER 0
#define LDAP_OPT_X_TLS_HARD 1
#define LDAP_OPT_X_TLS_DEMAND 2
#define LDAP_OPT_X_TLS_ALLOW 3
#define LDAP_OPT_X_TLS_TRY 4

/* Values of LDAP_OPT_X_TLS_PROTOCOL_MIN and _MAX. */
#define LDAP_X_TLS_PROTOCOL_TLS1_0 0x0301
#define LDAP_X_TLS_PROTOCOL_TLS1_1 0x0302
#define LDAP_X_TLS_PROTOCOL_TLS1_2 0x0303
#define LDAP_X_TLS_PROTOCOL_TLS1_3 0x0304

/* Object identifier of the StartTLS extended operation. */
#define LDAP_EXOP_START_TLS "1.3.6.1.4.1.1466.20037"

/* Values of the on/off options: any non-null pointer switches an option
 * on when setting; getting one writes the int 0 or 1. */
#define LDAP_OPT_ON ((void *)1)
#define LDAP_OPT_OFF ((void *)0)

/* Results of ldap_get_option and ldap_set_option. */
#define LDAP_OPT_SUCCESS 0
#define LDAP_OPT_ERROR (-1)

/* The record filled by ldap_version: eight ints, the first three 300. */
typedef struct _LDAPVersion {
  int sdk_version;
  int protocol_version;
  int SSL_version;
  int security_level;
  int reserved[4];
} LDAPVersion;

/* Filled by LDAP_OPT_API_INFO. The caller sets ldapai_info_version to
 * LDAP_API_INFO_VERSION first, and afterwards frees ldapai_extensions with
 * ldap_value_free and ldapai_vendor_name with ldap_memfree. */
typedef struct ldapapiinfo {
  int ldapai_info_version;
  int ldapai_api_version;
  int ldapai_protocol_version;
  char **ldapai_extensions;
  char *ldapai_vendor_name;
  int ldapai_vendor_version;
} LDAPAPIInfo;

/* Filled by LDAP_OPT_API_FEATURE_INFO for the feature named in
 * ldapaif_name (the caller's string, compared with case). */
typedef struct ldap_apifeature_info {
  int ldapaif_info_version;
  char *ldapaif_name;
  int ldapaif_version;
} LDAPAPIFeatureInfo;

/* The four allocation hooks (LDAP_OPT_X_MEMALLOC_FUNCTIONS). They replace
 * the C run time for every block of both the LDAP layer and the codec.
 * Null entries mean the C run time. Install them before anything is
 * allocated and before threads share the library. */
typedef void *(LDAP_CALLBACK LDAP_MALLOC_CALLBACK)(size_t size);
typedef void *(LDAP_CALLBACK LDAP_CALLOC_CALLBACK)(size_t nelem, size_t elsize);
typedef void *(LDAP_CALLBACK LDAP_REALLOC_CALLBACK)(void *ptr, size_t size);
typedef void(LDAP_CALLBACK LDAP_FREE_CALLBACK)(void *ptr);

/* The protocol trace's line receiver (LDAP_OPT_X_TRACE_FUNCTION). */
typedef void(LDAP_CALLBACK LDAP_TRACE_CALLBACK)(LDAP *ld, const char *line, void *arg);
struct ldap_memalloc_fns {
  LDAP_MALLOC_CALLBACK *ldapmem_malloc;
  LDAP_CALLOC_CALLBACK *ldapmem_calloc;
  LDAP_REALLOC_CALLBACK *ldapmem_realloc;
  LDAP_FREE_CALLBACK *ldapmem_free;
};
typedef struct ldap_memalloc_fns MemoryFunctions;

/* The thread functions (LDAP_OPT_X_THREAD_FUNCTIONS). Every handle gets
 * built-in ones: per-handle mutexes and a per-thread error record. */
typedef void *(LDAP_CALLBACK LDAP_TF_MUTEX_ALLOC_CALLBACK)(void);
typedef void(LDAP_CALLBACK LDAP_TF_MUTEX_FREE_CALLBACK)(void *mutexp);
typedef int(LDAP_CALLBACK LDAP_TF_MUTEX_LOCK_CALLBACK)(void *mutexp);
typedef int(LDAP_CALLBACK LDAP_TF_MUTEX_UNLOCK_CALLBACK)(void *mutexp);
typedef int(LDAP_CALLBACK LDAP_TF_GET_ERRNO_CALLBACK)(void);
typedef void(LDAP_CALLBACK LDAP_TF_SET_ERRNO_CALLBACK)(int e);
typedef int(LDAP_CALLBACK LDAP_TF_GET_LDERRNO_CALLBACK)(char **matchedp, char **errmsgp, void *arg);
typedef void(LDAP_CALLBACK LDAP_TF_SET_LDERRNO_CALLBACK)(int err, char *matched, char *errmsg, void *arg);
struct ldap_thread_fns {
  LDAP_TF_MUTEX_ALLOC_CALLBACK *ltf_mutex_alloc;
  LDAP_TF_MUTEX_FREE_CALLBACK *ltf_mutex_free;
  LDAP_TF_MUTEX_LOCK_CALLBACK *ltf_mutex_lock;
  LDAP_TF_MUTEX_UNLOCK_CALLBACK *ltf_mutex_unlock;
  LDAP_TF_GET_ERRNO_CALLBACK *ltf_get_errno;
  LDAP_TF_SET_ERRNO_CALLBACK *ltf_set_errno;
  LDAP_TF_GET_LDERRNO_CALLBACK *ltf_get_lderrno;
  LDAP_TF_SET_LDERRNO_CALLBACK *ltf_set_lderrno;
  void *ltf_lderrno_arg;
};
typedef struct ldap_thread_fns ThreadFunctions;

/* The extra thread functions (LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS). Only the
 * thread identifier is kept (the other five are stored as null); when it is
 * set, a handle's locks are recursive per thread. */
typedef int(LDAP_CALLBACK LDAP_TF_MUTEX_TRYLOCK_CALLBACK)(void *mutexp);
typedef void *(LDAP_CALLBACK LDAP_TF_SEMA_ALLOC_CALLBACK)(void);
typedef void(LDAP_CALLBACK LDAP_TF_SEMA_FREE_CALLBACK)(void *semap);
typedef int(LDAP_CALLBACK LDAP_TF_SEMA_WAIT_CALLBACK)(void *semap);
typedef int(LDAP_CALLBACK LDAP_TF_SEMA_POST_CALLBACK)(void *semap);
typedef void *(LDAP_CALLBACK LDAP_TF_THREADID_CALLBACK)(void);
struct ldap_extra_thread_fns {
  LDAP_TF_MUTEX_TRYLOCK_CALLBACK *ltf_mutex_trylock;
  LDAP_TF_SEMA_ALLOC_CALLBACK *ltf_sema_alloc;
  LDAP_TF_SEMA_FREE_CALLBACK *ltf_sema_free;
  LDAP_TF_SEMA_WAIT_CALLBACK *ltf_sema_wait;
  LDAP_TF_SEMA_POST_CALLBACK *ltf_sema_post;
  LDAP_TF_THREADID_CALLBACK *ltf_threadid_fn;
};
typedef struct ldap_extra_thread_fns ExtraThreadFunctions;

/* The rebind callback, asked for credentials when a referral opens a new
 * connection: first with freeit 0 (fill *dnp, *passwdp, *authmethodp and
 * return LDAP_SUCCESS, or a code to refuse), then with freeit 1 to release
 * what it returned. With *authmethodp set to LDAP_AUTH_SASL the new
 * connection is bound as the handle's last successful
 * ldap_sasl_interactive_bind_s was: the same mechanism, DN, flags and
 * LDAP_OPT_X_SASL_SECPROPS, and the same interaction procedure called with
 * the same defaults pointer, which must therefore still be valid (*dnp and
 * *passwdp are not used). Without such a bind it fails with
 * LDAP_AUTH_UNKNOWN and the referral is not followed. */
typedef int(LDAP_CALLBACK LDAP_REBINDPROC_CALLBACK)(LDAP *ld, char **dnp, char **passwdp, int *authmethodp,
                                                    int freeit, void *arg);

/* Creates a handle for the given host list (space-separated names, each
 * optionally with ":port"; null means the local host) and default port (0
 * means LDAP_PORT). No network traffic happens. Returns null with errno set
 * to EINVAL when port is above 65535, or null on allocation failure. */
LDAP_API LDAP *LDAP_CALL ldap_init(const char *host, int port);

/* Creates a handle for a list of ldap://, ldaps:// or ldapi:// URLs
 * separated by spaces or commas (the hosts are tried in order; only the
 * host and port of each URL are used; NULL means the local host). All
 * must be secure or none; an ldapi:// URL names a local socket path and
 * must be the only one. Nothing connects before the first request. Returns
 * LDAP_SUCCESS with the handle in *ldp, or LDAP_PARAM_ERROR (a URL that
 * does not parse, a mixed list, a null ldp) or LDAP_NO_MEMORY with *ldp
 * NULL. */
LDAP_API int LDAP_CALL ldap_initialize(LDAP **ldp, const char *uris);
/* Creates a handle with the defaults and no servers yet (set
 * LDAP_OPT_URI or LDAP_OPT_HOST_NAME before the first request; without
 * either it talks to the local host). Returns LDAP_SUCCESS,
 * LDAP_PARAM_ERROR for a null ldp or LDAP_NO_MEMORY. */
LDAP_API int LDAP_CALL ldap_create(LDAP **ldp);

/* Fills *ver (when not null) and returns the library version, 300. */
LDAP_API int LDAP_CALL ldap_version(LDAPVersion *ver);

/* The allocators every block of the library comes from, and the release
 * function for every string the library hands out. */
LDAP_API void *LDAP_CALL ldap_x_malloc(size_t size);
LDAP_API void *LDAP_CALL ldap_x_calloc(size_t nelem, size_t elsize);
LDAP_API void *LDAP_CALL ldap_x_realloc(void *ptr, size_t size);
LDAP_API void LDAP_CALL ldap_x_free(void *ptr);
LDAP_API void LDAP_CALL ldap_memfree(void *ptr);
/* Frees each block of a null-terminated array, then the array. */
LDAP_API void LDAP_CALL ldap_memvfree(void **vec);

/* Handle options; a null handle reads or changes the defaults copied into
 * handles created afterwards. Both return 0 on success, -1 on failure with
 * the reason in the error state (ldap_get_option returns LDAP_PARAM_ERROR
 * for a null out pointer). */
LDAP_API int LDAP_CALL ldap_get_option(LDAP *ld, int option, void *optdata);
LDAP_API int LDAP_CALL ldap_set_option(LDAP *ld, int option, const void *optdata);
LDAP_API void LDAP_CALL ldap_set_rebind_proc(LDAP *ld, LDAP_REBINDPROC_CALLBACK *rebindproc, void *arg);

/* The error state: a result code, a matched DN and an error text, per
 * thread by default. ldap_set_lderrno takes ownership of the two strings
 * (allocated with ldap_x_malloc or returned by the library); the pointers
 * ldap_get_lderrno hands out stay owned by the state and are valid until
 * the next set. Both return LDAP_PARAM_ERROR for a null handle. */
LDAP_API int LDAP_CALL ldap_set_lderrno(LDAP *ld, int e, char *m, char *s);
LDAP_API int LDAP_CALL ldap_get_lderrno(LDAP *ld, char **m, char **s);
/* The message of a result code; a constant string, never freed. */
LDAP_API char *LDAP_CALL ldap_err2string(int err);
/* Prints the error state to the standard error stream. */
LDAP_API void LDAP_CALL ldap_perror(LDAP *ld, const char *s);

/* Null-terminated string arrays (attribute lists, values, DN parts). */
LDAP_API int LDAP_CALL ldap_charray_add(char ***a, char *s);
LDAP_API int LDAP_CALL ldap_charray_merge(char ***a, char **s);
LDAP_API char **LDAP_CALL ldap_charray_dup(char **a);
LDAP_API void LDAP_CALL ldap_charray_free(char **array);
LDAP_API int LDAP_CALL ldap_charray_inlist(char **a, char *s);
LDAP_API int LDAP_CALL ldap_charray_position(char **a, char *s);
LDAP_API char **LDAP_CALL ldap_str2charray(char *str, char *brkstr);

/* @end core */

/* @section engine: sockets, host lists, I/O tables, connections, ldap_result, messages, abandon, unbind */

/* Protocol-op tags of requests and responses. */
#define LDAP_REQ_BIND 0x60
#define LDAP_REQ_UNBIND 0x42
#define LDAP_REQ_SEARCH 0x63
#define LDAP_REQ_MODIFY 0x66
#define LDAP_REQ_ADD 0x68
#define LDAP_REQ_DELETE 0x4a
#define LDAP_REQ_MODRDN 0x6c
#define LDAP_REQ_MODDN LDAP_REQ_MODRDN
#define LDAP_REQ_RENAME LDAP_REQ_MODRDN
#define LDAP_REQ_COMPARE 0x6e
#define LDAP_REQ_ABANDON 0x50
#define LDAP_REQ_EXTENDED 0x77

#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6b
#define LDAP_RES_MODRDN 0x6d
#define LDAP_RES_MODDN LDAP_RES_MODRDN
#define LDAP_RES_RENAME LDAP_RES_MODRDN
#define LDAP_RES_COMPARE 0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78

/* Message IDs with a special meaning for ldap_result. */
#define LDAP_RES_ANY (-1)
#define LDAP_RES_UNSOLICITED 0

/* The OID of the unsolicited notice of disconnection. */
#define LDAP_NOTICE_OF_DISCONNECTION "1.3.6.1.4.1.1466.20036"

/* Polling record of the extended I/O functions: one entry per connection.
 * A negative descriptor marks a free entry. */
#define LDAP_X_POLLIN 0x01
#define LDAP_X_POLLPRI 0x02
#define LDAP_X_POLLOUT 0x04
#define LDAP_X_POLLERR 0x08
#define LDAP_X_POLLHUP 0x10
#define LDAP_X_POLLNVAL 0x20
typedef struct ldap_x_pollfd {
  int lpoll_fd;
  void *lpoll_socketarg;
  short lpoll_events;
  short lpoll_revents;
} LDAP_X_PollFD;
typedef struct ldap_x_pollfd PollEntry;

/* Options passed to an extended connect function. */
#define LDAP_X_EXTIOF_OPT_NONBLOCKING 0x01
#define LDAP_X_EXTIOF_OPT_SECURE 0x02

/* The application's extended I/O functions (option LDAP_X_OPT_EXTIO_FN_PTRS).
 * connect returns a descriptor (0 or more) or a negative value and may store
 * a per-connection socket argument through socketargp; that argument is
 * passed to close, read, write and writev for the connection. */
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_CONNECT_CALLBACK)(const char *hostlist, int port, int timeout_ms,
                                                           unsigned long options, void *sessionarg,
                                                           void **socketargp);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_CLOSE_CALLBACK)(int s, void *socketarg);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_READ_CALLBACK)(int s, void *buf, int len, void *socketarg);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_WRITE_CALLBACK)(int s, const void *buf, int len, void *socketarg);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_POLL_CALLBACK)(LDAP_X_PollFD fds[], int nfds, int timeout_ms,
                                                        void *sessionarg);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_NEWHANDLE_CALLBACK)(LDAP *ld, void *sessionarg);
typedef void(LDAP_CALLBACK *LDAP_X_EXTIOF_DISPOSEHANDLE_CALLBACK)(LDAP *ld, void *sessionarg);
typedef int(LDAP_CALLBACK *LDAP_X_EXTIOF_WRITEV_CALLBACK)(int s, void *iov, int iovcnt, void *socketarg);

struct ldap_x_ext_io_fns {
  int lextiof_size; /* LDAP_X_EXTIO_FNS_SIZE */
  LDAP_X_EXTIOF_CONNECT_CALLBACK lextiof_connect;
  LDAP_X_EXTIOF_CLOSE_CALLBACK lextiof_close;
  LDAP_X_EXTIOF_READ_CALLBACK lextiof_read;
  LDAP_X_EXTIOF_WRITE_CALLBACK lextiof_write;
  LDAP_X_EXTIOF_POLL_CALLBACK lextiof_poll;
  LDAP_X_EXTIOF_NEWHANDLE_CALLBACK lextiof_newhandle;
  LDAP_X_EXTIOF_DISPOSEHANDLE_CALLBACK lextiof_disposehandle;
  void *lextiof_session_arg;
  LDAP_X_EXTIOF_WRITEV_CALLBACK lextiof_writev;
};
typedef struct ldap_x_ext_io_fns ExtendedIoFunctions;
#define LDAP_X_EXTIO_FNS_SIZE ((int)sizeof(struct ldap_x_ext_io_fns))
/* The older layout, without lextiof_writev, is accepted too. */
#define LDAP_X_EXTIO_FNS_SIZE_REV0 ((int)(sizeof(struct ldap_x_ext_io_fns) - sizeof(void *)))

/* The application's classic I/O functions (option LDAP_OPT_IO_FN_PTRS). The
 * ioctl entry is stored but never called. */
struct sockaddr;
struct timeval;
typedef int(LDAP_CALLBACK *LDAP_IOF_READ_CALLBACK)(long s, void *buf, int len);
typedef int(LDAP_CALLBACK *LDAP_IOF_WRITE_CALLBACK)(long s, const void *buf, int len);
typedef int(LDAP_CALLBACK *LDAP_IOF_SELECT_CALLBACK)(int nfds, void *readfds, void *writefds, void *exceptfds,
                                                      struct timeval *timeout);
typedef long(LDAP_CALLBACK *LDAP_IOF_SOCKET_CALLBACK)(int domain, int type, int protocol);
typedef int(LDAP_CALLBACK *LDAP_IOF_IOCTL_CALLBACK)(long s, long request, void *argp);
typedef int(LDAP_CALLBACK *LDAP_IOF_CONNECT_CALLBACK)(long s, struct sockaddr *name, int namelen);
typedef int(LDAP_CALLBACK *LDAP_IOF_CLOSE_CALLBACK)(long s);
typedef int(LDAP_CALLBACK *LDAP_IOF_SSL_ENABLE_CALLBACK)(long s);
struct ldap_io_fns {
  LDAP_IOF_READ_CALLBACK liof_read;
  LDAP_IOF_WRITE_CALLBACK liof_write;
  LDAP_IOF_SELECT_CALLBACK liof_select;
  LDAP_IOF_SOCKET_CALLBACK liof_socket;
  LDAP_IOF_IOCTL_CALLBACK liof_ioctl;
  LDAP_IOF_CONNECT_CALLBACK liof_connect;
  LDAP_IOF_CLOSE_CALLBACK liof_close;
  LDAP_IOF_SSL_ENABLE_CALLBACK liof_ssl_enable;
};
typedef struct ldap_io_fns ClassicIoFunctions;

/* The application's name lookup (option LDAP_OPT_DNS_FN_PTRS). Only the
 * lookup by name is called; it returns a host entry whose h_addr_list of
 * 4-byte IPv4 addresses is tried in order. */
struct hostent;
typedef struct hostent *(LDAP_CALLBACK *LDAP_DNSFN_GETHOSTBYNAME)(const char *name, struct hostent *result,
                                                                  char *buffer, int buflen, int *statusp,
                                                                  void *extradata);
typedef struct hostent *(LDAP_CALLBACK *LDAP_DNSFN_GETHOSTBYADDR)(const char *addr, int length, int type,
                                                                  struct hostent *result, char *buffer,
                                                                  int buflen, int *statusp, void *extradata);
typedef int(LDAP_CALLBACK *LDAP_DNSFN_GETPEERNAME)(LDAP *ld, struct sockaddr *netaddr, char *buffer,
                                                   int buflen);
struct ldap_dns_fns {
  void *lddnsfn_extradata;
  int lddnsfn_bufsize;
  LDAP_DNSFN_GETHOSTBYNAME lddnsfn_gethostbyname;
  LDAP_DNSFN_GETHOSTBYADDR lddnsfn_gethostbyaddr;
  LDAP_DNSFN_GETPEERNAME lddnsfn_getpeername;
};
typedef struct ldap_dns_fns DnsFunctions;

/* Host lists: space-separated host names, each optionally followed by
 * ":port"; a name in brackets ("[::1]:389") may contain colons. Hosts are
 * returned as new strings, released with ldap_memfree; the status is
 * released with ldap_x_hostlist_statusfree. An empty or null list yields
 * "127.0.0.1". */
struct ldap_x_hostlist_status;
LDAP_API int LDAP_CALL ldap_x_hostlist_first(const char *hostlist, int defport, char **hostp, int *portp,
                                             struct ldap_x_hostlist_status **statusp);
LDAP_API int LDAP_CALL ldap_x_hostlist_next(char **hostp, int *portp, struct ldap_x_hostlist_status *status);
LDAP_API void LDAP_CALL ldap_x_hostlist_statusfree(struct ldap_x_hostlist_status *status);

/* DNS SRV discovery (RFC 2782): the servers of a domain from the SRV
 * records of _ldap._tcp.<domain>, as a host list "host:port host:port" in
 * the order to try them (lower priority first, a weighted random order
 * within a priority). Returns an LDAP result code; on success *hostlist is
 * released with ldap_memfree, otherwise it is NULL. */
LDAP_API int LDAP_CALL ldap_x_domain2hostlist(const char *domain, char **hostlist);

/* ldap_init followed by opening the default connection; null when either
 * fails. */
LDAP_API LDAP *LDAP_CALL ldap_open(const char *host, int port);

/* Waits for the response to msgid (LDAP_RES_ANY for any, LDAP_RES_UNSOLICITED
 * for unsolicited notices). With all == 0 messages come one at a time;
 * otherwise a search comes back whole, as one chain. A null timeout waits
 * without limit. Returns the type of the (first) message returned through
 * *result, 0 on time-out (LDAP_TIMEOUT recorded) or -1 on error. The chain
 * is the caller's, released with ldap_msgfree. */
LDAP_API int LDAP_CALL ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result);
/* Frees every message of a chain; returns the type of the last one, 0 for
 * null. */
LDAP_API int LDAP_CALL ldap_msgfree(LDAPMessage *lm);
LDAP_API int LDAP_CALL ldap_msgid(LDAPMessage *lm);
LDAP_API int LDAP_CALL ldap_msgtype(LDAPMessage *lm);
LDAP_API int LDAP_CALL ldap_count_messages(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_next_message(LDAP *ld, LDAPMessage *msg);
LDAP_API void LDAP_CALL ldap_add_result_entry(LDAPMessage **list, LDAPMessage *e);
LDAP_API LDAPMessage *LDAP_CALL ldap_delete_result_entry(LDAPMessage **list, LDAPMessage *e);

/* Abandon: tells the server to stop work on msgid, drops what is queued for
 * it and discards later responses. ldap_abandon returns 0 or -1;
 * ldap_abandon_ext returns a result code. Client controls are ignored. */
LDAP_API int LDAP_CALL ldap_abandon(LDAP *ld, int msgid);
LDAP_API int LDAP_CALL ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls,
                                        LDAPControl **clientctrls);

/* Unbind: sends an unbind request on every live connection, closes them and
 * frees the handle and everything it owns. The handle is invalid afterwards.
 * Returns 0, or LDAP_PARAM_ERROR for a null handle. */
LDAP_API int LDAP_CALL ldap_unbind(LDAP *ld);
LDAP_API int LDAP_CALL ldap_unbind_s(LDAP *ld);
LDAP_API int LDAP_CALL ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* @end engine */

/* @section controls: control records and the library's controls */
/* Frees a control: its OID, its value bytes and the record. Null is
 * ignored. */
LDAP_API void LDAP_CALL ldap_control_free(LDAPControl *control);
/* Frees every control of a null-terminated list, then the list. Null is
 * ignored. */
LDAP_API void LDAP_CALL ldap_controls_free(LDAPControl **controls);
/* The first control of the list whose OID equals oid byte for byte, or
 * NULL. The control stays part of the list. */
LDAP_API LDAPControl *LDAP_CALL ldap_find_control(const char *oid, LDAPControl **controls);
/* The same search, for walking every control with the OID: when nextctrlp
 * is not NULL and a control is found, *nextctrlp points at the list slot
 * after it, to be passed as ctrls to find the next one. NULL when there is
 * none (*nextctrlp is then left alone). */
LDAP_API LDAPControl *LDAP_CALL ldap_control_find(const char *oid, LDAPControl **ctrls,
                                                  LDAPControl ***nextctrlp);
/* Builds a control in *ctrlp (release with ldap_control_free): a copy of
 * oid, the criticality, and value (NULL: none). With dupval non-zero the
 * value's bytes are copied; with 0 the control takes value->bv_val over,
 * which must then come from the library's allocator and is no longer the
 * caller's. Returns LDAP_SUCCESS, LDAP_PARAM_ERROR (null oid or ctrlp) or
 * LDAP_NO_MEMORY (nothing taken over). */
LDAP_API int LDAP_CALL ldap_control_create(const char *oid, int iscritical, struct berval *value,
                                           int dupval, LDAPControl **ctrlp);

/* Simple paged results (RFC 2696). ldap_create_page_control builds the
 * request control asking for pages of pagesize entries (at most
 * 2147483647); cookie is the one the server returned with the previous page
 * (NULL or empty for the first). Free the control with ldap_control_free.
 * ldap_parse_page_control finds the response control in ctrls and hands
 * back the server's estimate of the total (0: unknown; totalcountp may be
 * NULL) and a new cookie (release with ber_bvfree); an empty cookie means
 * the last page has arrived. Both return LDAP_SUCCESS or the code they
 * record: LDAP_PARAM_ERROR, LDAP_NO_MEMORY, LDAP_ENCODING_ERROR,
 * LDAP_CONTROL_NOT_FOUND or LDAP_DECODING_ERROR. */
#define LDAP_CONTROL_PAGEDRESULTS "1.2.840.113556.1.4.319"
LDAP_API int LDAP_CALL ldap_create_page_control(LDAP *ld, unsigned long pagesize, struct berval *cookie,
                                                char iscritical, LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, unsigned long *totalcountp,
                                               struct berval **cookiep);

/* The library's request and response controls. Create functions build a
 * new control in *ctrlp (release with ldap_control_free) and record their
 * outcome in the error state, success as 0. Parse functions look for their
 * response control in a list (the first with the OID), return
 * LDAP_CONTROL_NOT_FOUND when it is absent and LDAP_DECODING_ERROR for a
 * malformed value (both recorded); unless said otherwise a successful
 * parse leaves the error state alone. Strings handed out are released with
 * ldap_memfree. */

/* Server-side sorting. ldap_create_sort_keylist reads a list of keys from
 * text: keys separated by white space, each [-]attribute[:rule], '-' for
 * descending order. It returns 0, LDAP_PARAM_ERROR (nothing to read),
 * LDAP_NO_MEMORY or -1 (a key without attribute); the list is released
 * with ldap_free_sort_keylist. ldap_parse_sort_control stores the server's
 * sort result and, when it names one, the attribute that caused it (else
 * NULL). */
#define LDAP_CONTROL_SORTREQUEST "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE "1.2.840.113556.1.4.474"
typedef struct SortKey {
  char *attributeType;
  char *orderingRule; /* matching-rule OID, or NULL */
  int reverseOrder;   /* non-zero: descending */
} SortKey;
LDAP_API int LDAP_CALL ldap_create_sort_keylist(SortKey ***sortKeyList, const char *string_rep);
LDAP_API void LDAP_CALL ldap_free_sort_keylist(SortKey **sortKeyList);
LDAP_API int LDAP_CALL ldap_create_sort_control(LDAP *ld, SortKey **sortKeyList, char ctl_iscritical,
                                                LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *result,
                                               char **attribute);

/* Virtual list view: a window of before_count entries before the target
 * and after_count after it. The target is the first entry at or after
 * assertion_value when that is not NULL, else entry offset (from 1) of a
 * list the client believes holds content_count entries. The request is
 * always critical and needs a sort control beside it. The parse stores
 * the target position, the content count and the result through whichever
 * pointers are not NULL; it needs protocol version 3. */
#define LDAP_CONTROL_VLVREQUEST "2.16.840.1.113730.3.4.9"
#define LDAP_CONTROL_VLVRESPONSE "2.16.840.1.113730.3.4.10"
typedef struct VirtualListRequest {
  int before_count;
  int after_count;
  char *assertion_value;
  int offset;
  int content_count;
} VirtualListRequest;
LDAP_API int LDAP_CALL ldap_create_virtuallist_control(LDAP *ld, VirtualListRequest *ldvlistp,
                                                       LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_virtuallist_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *target_posp,
                                                      ber_int_t *list_sizep, ber_int_t *errcodep);

/* Persistent search: the search stays open and returns an entry whenever a
 * matching entry changes in one of the ways asked for (an OR of the change
 * types); changesonly skips the initial results, return_echg_ctls asks for
 * an entry change notification on each changed entry. The notification
 * parse stores the change type, the previous DN of a renamed entry (else
 * NULL) and the change number when the server sent one
 * (*changenumpresentp says whether); every output may be NULL. Both record
 * every outcome, success as 0. */
#define LDAP_CONTROL_PERSISTENTSEARCH "2.16.840.1.113730.3.4.3"
#define LDAP_CONTROL_ENTRYCHANGE "2.16.840.1.113730.3.4.7"
#define LDAP_CHANGETYPE_ADD 1
#define LDAP_CHANGETYPE_DELETE 2
#define LDAP_CHANGETYPE_MODIFY 4
#define LDAP_CHANGETYPE_MODDN 8
#define LDAP_CHANGETYPE_ANY (1 | 2 | 4 | 8)
LDAP_API int LDAP_CALL ldap_create_persistentsearch_control(LDAP *ld, int changetypes, int changesonly,
                                                            int return_echg_ctls, char ctl_iscritical,
                                                            LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *chgtypep,
                                                      char **prevdnp, int *chgnumpresentp,
                                                      ber_int_t *chgnump);

/* Authorization. Proxied authorization in its older form names a DN (NULL:
 * the empty DN); the newer form names an authorization identity
 * ("dn:..." or "u:...") and is always critical. The authorization identity
 * request asks a bind to return the identity it established;
 * ldap_parse_authzid_control hands it out as text (left untouched when the
 * server sent an empty one). The effective rights request asks for the
 * rights of authzid (NULL: the bound identity) on the attributes named in
 * attrlist (NULL-terminated, may be NULL). */
#define LDAP_CONTROL_PROXYAUTH "2.16.840.1.113730.3.4.12"
#define LDAP_CONTROL_PROXIEDAUTH "2.16.840.1.113730.3.4.18"
#define LDAP_CONTROL_AUTHZID_REQ "2.16.840.1.113730.3.4.16"
#define LDAP_CONTROL_AUTHZID_RES "2.16.840.1.113730.3.4.15"
#define LDAP_CONTROL_GETEFFECTIVERIGHTS_REQ "1.3.6.1.4.1.42.2.27.9.5.2"
LDAP_API int LDAP_CALL ldap_create_proxyauth_control(LDAP *ld, const char *dn, char ctl_iscritical,
                                                     LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_create_proxiedauth_control(LDAP *ld, const char *authzid, LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_create_authzid_control(LDAP *ld, char ctl_iscritical, LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_authzid_control(LDAP *ld, LDAPControl **ctrlp, char **authzid);
LDAP_API int LDAP_CALL ldap_create_geteffectiveRights_control(LDAP *ld, const char *authzid,
                                                              char **attrlist, char ctl_iscritical,
                                                              LDAPControl **ctrlp);

/* Password policy. The request has no value. The parse gives the seconds
 * before the password expires and the grace logins left (-1 when not
 * sent), and the policy error (LDAP_PP_NO_ERROR when none), whose text
 * ldap_passwordpolicy_err2txt returns (a constant string).
 * ldap_parse_passwordpolicy_control reads one given control (NULL:
 * LDAP_CONTROL_NOT_FOUND); the _ext form finds it in a list. */
#define LDAP_CONTROL_PASSWORDPOLICY "1.3.6.1.4.1.42.2.27.8.5.1"
#define LDAP_PP_PASSWORD_EXPIRED 0
#define LDAP_PP_ACCOUNT_LOCKED 1
#define LDAP_PP_CHANGE_AFTER_RESET 2
#define LDAP_PP_PASSWORD_MOD_NOT_ALLOWED 3
#define LDAP_PP_MUST_SUPPLY_OLD_PASSWORD 4
#define LDAP_PP_INSUFFICIENT_PASSWORD_QUALITY 5
#define LDAP_PP_PASSWORD_TOO_SHORT 6
#define LDAP_PP_PASSWORD_TOO_YOUNG 7
#define LDAP_PP_PASSWORD_IN_HISTORY 8
#define LDAP_PP_NO_ERROR 0xffff
LDAP_API int LDAP_CALL ldap_create_passwordpolicy_control(LDAP *ld, LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_create_passwordpolicy_control_ext(LDAP *ld, char ctl_iscritical,
                                                              LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_passwordpolicy_control(LDAP *ld, LDAPControl *ctrlp, int *expirep,
                                                         int *gracep, int *errorp);
LDAP_API int LDAP_CALL ldap_parse_passwordpolicy_control_ext(LDAP *ld, LDAPControl **ctrlp, int *expirep,
                                                             int *gracep, int *errorp);
LDAP_API const char *LDAP_CALL ldap_passwordpolicy_err2txt(int err);

/* Account usability: the request has no value; the response says whether
 * the entry's account can be used and, if not, why. Fields the server did
 * not mention are 0. */
#define LDAP_CONTROL_ACCOUNT_USABLE "1.3.6.1.4.1.42.2.27.9.5.8"
typedef struct UserStatus {
  int available;                 /* 1: the account can be used */
  int seconds_before_expiration; /* when available */
  int inactive;                  /* 1: inactivated */
  int reset;                     /* 1: the password was reset */
  int expired;                   /* 1: the password expired */
  int remaining_grace;           /* grace logins left */
  int seconds_before_unlock;     /* when locked */
} UserStatus;
LDAP_API int LDAP_CALL ldap_create_userstatus_control(LDAP *ld, char ctl_iscritical, LDAPControl **ctrlp);
LDAP_API int LDAP_CALL ldap_parse_userstatus_control(LDAP *ld, LDAPControl **ctrlp, UserStatus *us);
/* @end controls */

/* @section operations: bind, search, updates, extended operations */
/* bind */
#define LDAP_AUTH_NONE 0x00
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL 0xa3
#define LDAP_SASL_SIMPLE ((char *)0)
/* Asynchronous binds return a message ID (or -1); ldap_sasl_bind returns a
 * result code and the message ID through msgidp. The _s forms wait and
 * return the server's result code; ldap_sasl_bind_s hands the server's SASL
 * credentials, if any, through servercredp (release with ber_bvfree). */
LDAP_API int LDAP_CALL ldap_simple_bind(LDAP *ld, const char *who, const char *passwd);
LDAP_API int LDAP_CALL ldap_simple_bind_s(LDAP *ld, const char *who, const char *passwd);
LDAP_API int LDAP_CALL ldap_bind(LDAP *ld, const char *who, const char *cred, int method);
LDAP_API int LDAP_CALL ldap_bind_s(LDAP *ld, const char *who, const char *cred, int method);
LDAP_API int LDAP_CALL ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                      LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                        const struct berval *cred, LDAPControl **serverctrls,
                                        LDAPControl **clientctrls, struct berval **servercredp);
/* Interactive SASL binds run a SASL mechanism (through the system's Cyrus
 * SASL library) over as many ldap_sasl_bind rounds as it needs. mechanism
 * is one name or a space-separated list to choose from; NULL or "" takes
 * the server's supportedSASLMechanisms from its root DSE. When the
 * mechanism needs answers (names, password, realm) the library calls proc
 * with ld, flags, defaults and interact, a sasl_interact_t array (see
 * <sasl/sasl.h>) ending with an entry whose id is SASL_CB_LIST_END; proc
 * fills each entry's result and len (the strings must live until the bind
 * returns) and returns LDAP_SUCCESS, or a code that ends the bind. flags
 * are passed through for proc: LDAP_SASL_AUTOMATIC (answer from defaults
 * only), LDAP_SASL_INTERACTIVE (prompt for everything), LDAP_SASL_QUIET
 * (never prompt). The library never prompts itself: a needed answer with no
 * proc, or one proc leaves empty, ends the bind with LDAP_LOCAL_ERROR.
 * When the mechanism negotiates integrity or confidentiality, everything
 * on the connection after the bind goes through that security layer.
 * Returns the server's final code, LDAP_AUTH_UNKNOWN when no mechanism can
 * be used, LDAP_LOCAL_ERROR (with the SASL library's text) for a failure
 * of the mechanism, and LDAP_NOT_SUPPORTED from a library built without
 * SASL. The _ext_s form also hands over the final response's controls
 * (release with ldap_controls_free). */
#define LDAP_SASL_AUTOMATIC 0U
#define LDAP_SASL_INTERACTIVE 1U
#define LDAP_SASL_QUIET 2U
typedef int(LDAP_CALLBACK LDAP_SASL_INTERACT_PROC)(LDAP *ld, unsigned flags, void *defaults, void *interact);
LDAP_API int LDAP_CALL ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                                                    LDAPControl **serverctrls, LDAPControl **clientctrls,
                                                    unsigned flags, LDAP_SASL_INTERACT_PROC *proc,
                                                    void *defaults);
LDAP_API int LDAP_CALL ldap_sasl_interactive_bind_ext_s(LDAP *ld, const char *dn, const char *mechanism,
                                                        LDAPControl **serverctrls, LDAPControl **clientctrls,
                                                        unsigned flags, LDAP_SASL_INTERACT_PROC *proc,
                                                        void *defaults, LDAPControl ***responsectrls);
/* end bind */
/* search */
#define LDAP_SCOPE_BASE 0x00
#define LDAP_SCOPE_ONELEVEL 0x01
#define LDAP_SCOPE_SUBTREE 0x02
/* A size or time limit of 0 asks for no limit; -1 in the _ext forms means
 * the handle's LDAP_OPT_SIZELIMIT or LDAP_OPT_TIMELIMIT. */
#define LDAP_NO_LIMIT 0
/* Searches below base with a filter in its text form (a null filter is
 * (objectclass=*), a null base the empty DN). attrs is a null-terminated
 * list of attribute descriptions, or NULL for all; attrsonly non-zero asks
 * for types without values. ldap_search returns the message ID or -1;
 * ldap_search_ext returns a result code and the message ID through msgidp.
 * The synchronous forms wait for the whole result (timeout NULL: no
 * limit; a zero timeout is refused) and return the search's result code;
 * the chain of entries, references and the result is left in *res, to be
 * released with ldap_msgfree whatever the code (NULL after a local
 * failure). When the wait runs out the search is abandoned and
 * LDAP_TIMEOUT returned. Client controls are accepted and ignored. */
LDAP_API int LDAP_CALL ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                   int attrsonly);
LDAP_API int LDAP_CALL ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                       int attrsonly, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                       struct timeval *timeoutp, int sizelimit, int *msgidp);
LDAP_API int LDAP_CALL ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter,
                                         char **attrs, int attrsonly, LDAPControl **serverctrls,
                                         LDAPControl **clientctrls, struct timeval *timeoutp, int sizelimit,
                                         LDAPMessage **res);
LDAP_API int LDAP_CALL ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                     int attrsonly, LDAPMessage **res);
LDAP_API int LDAP_CALL ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                      int attrsonly, struct timeval *timeout, LDAPMessage **res);
/* end search */
/* updates */
/* Add, modify, delete, compare and rename. The _ext forms return a result
 * code and the message ID through msgidp; the legacy asynchronous forms
 * return the message ID or -1; the synchronous forms return the server's
 * result code (compare: LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE) with its
 * matched DN and text in the error state. Null server controls mean the
 * handle's defaults; client controls are ignored. Nothing passed in is
 * kept or changed. */
LDAP_API int LDAP_CALL ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                                    LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                                      LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
LDAP_API int LDAP_CALL ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
LDAP_API int LDAP_CALL ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                                       LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                                         LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
LDAP_API int LDAP_CALL ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
LDAP_API int LDAP_CALL ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                       LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **serverctrls,
                                         LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_delete(LDAP *ld, const char *dn);
LDAP_API int LDAP_CALL ldap_delete_s(LDAP *ld, const char *dn);
LDAP_API int LDAP_CALL ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                                        LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr,
                                          const struct berval *bvalue, LDAPControl **serverctrls,
                                          LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
LDAP_API int LDAP_CALL ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);
/* newparent and controls need protocol version 3 (LDAP_NOT_SUPPORTED
 * otherwise). */
LDAP_API int LDAP_CALL ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newparent,
                                   int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls,
                                   int *msgidp);
LDAP_API int LDAP_CALL ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newparent,
                                     int deleteoldrdn, LDAPControl **serverctrls, LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_API int LDAP_CALL ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAP_API int LDAP_CALL ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn);
LDAP_API int LDAP_CALL ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn);
/* Frees each modification (values, type, record) of a null-terminated
 * array allocated with ldap_x_malloc and friends, and the array itself when
 * freemods is non-zero. */
LDAP_API void LDAP_CALL ldap_mods_free(LDAPMod **mods, int freemods);
/* end updates */
/* extended operations */
/* Protocol version 3 only (LDAP_NOT_SUPPORTED otherwise). A request is
 * named by requestoid; requestdata, when not NULL, is sent as its value
 * (even when empty). ldap_extended_operation returns a result code and the
 * message ID through msgidp. ldap_extended_operation_s waits and returns
 * the server's result code; the response name (ldap_memfree) and value
 * (ber_bvfree) come through retoidp and retdatap, NULL when absent. Client
 * controls are ignored. */
#define LDAP_EXOP_MODIFY_PASSWD "1.3.6.1.4.1.4203.1.11.1"
#define LDAP_EXOP_WHO_AM_I "1.3.6.1.4.1.4203.1.11.3"
/* Tags of the password-modify request value (RFC 3062): user identity, old
 * and new password; and of the generated password in the response. */
#define LDAP_TAG_EXOP_MODIFY_PASSWD_ID ((ber_tag_t)0x80U)
#define LDAP_TAG_EXOP_MODIFY_PASSWD_OLD ((ber_tag_t)0x81U)
#define LDAP_TAG_EXOP_MODIFY_PASSWD_NEW ((ber_tag_t)0x82U)
#define LDAP_TAG_EXOP_MODIFY_PASSWD_GEN ((ber_tag_t)0x80U)
LDAP_API int LDAP_CALL ldap_extended_operation(LDAP *ld, const char *requestoid, const struct berval *requestdata,
                                               LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_extended_operation_s(LDAP *ld, const char *requestoid,
                                                 const struct berval *requestdata, LDAPControl **serverctrls,
                                                 LDAPControl **clientctrls, char **retoidp,
                                                 struct berval **retdatap);
/* Password modify: changes the password of user (NULL: the bound user),
 * the server checking oldpw when given; without newpw the server generates
 * one. Each of user, oldpw and newpw may be NULL, and one with no bytes is
 * left out of the request. ldap_parse_passwd stores a generated password
 * in *genpasswd (bv_val released with ldap_memfree; untouched when the
 * server sent none) and returns the server's result code, or a local
 * error; it does not free res. ldap_passwd_s waits and does the same
 * (genpasswd may be NULL there when no generated password is wanted). */
LDAP_API int LDAP_CALL ldap_passwd(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_passwd_s(LDAP *ld, struct berval *user, struct berval *oldpw, struct berval *newpw,
                                     struct berval *genpasswd, LDAPControl **serverctrls,
                                     LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_parse_passwd(LDAP *ld, LDAPMessage *res, struct berval *genpasswd);
/* Who am I: the authorisation identity of the connection ("" when
 * anonymous, "dn:..." or "u:..." otherwise) through *authzid (ber_bvfree;
 * NULL when the response carries none). ldap_parse_whoami and
 * ldap_whoami_s return LDAP_SUCCESS whenever the response could be read,
 * whatever the server answered: its result code is in the error state. */
LDAP_API int LDAP_CALL ldap_whoami(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
LDAP_API int LDAP_CALL ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **serverctrls,
                                     LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid);
/* end extended operations */
/* @end operations */

/* @section parsing: entries, attributes, values, references, results, sorting */
/* result parsing */
/* ldap_parse_result reads the first result of a chain (skipping entries and
 * references). It returns 0 when the result was decoded (the server's code
 * comes through errcodep and the error state), LDAP_DECODING_ERROR,
 * LDAP_NO_RESULTS_RETURNED or LDAP_MORE_RESULTS_TO_RETURN. Strings are
 * released with ldap_memfree, referrals with ldap_value_free, controls with
 * ldap_controls_free. With freeit non-zero the chain is freed. */
LDAP_API int LDAP_CALL ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp,
                                         char **errmsgp, char ***referralsp, LDAPControl ***serverctrlsp,
                                         int freeit);
/* The result code of res, also recorded in the error state with the
 * server's matched DN and text. */
LDAP_API int LDAP_CALL ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);
LDAP_API int LDAP_CALL ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                                                  struct berval **retdatap, int freeit);

/* Upgrades the default connection (opened if there is none) to TLS with
 * the StartTLS extended operation, then verifies the server as the
 * LDAP_OPT_X_TLS_* options say. Returns LDAP_SUCCESS; the server's code
 * when it declines (the connection stays usable in the clear);
 * LDAP_LOCAL_ERROR when other requests are outstanding on the connection or
 * it is already encrypted; LDAP_CONNECT_ERROR with the reason in the error
 * string when the handshake or the verification fails (the connection is
 * then closed and later requests report LDAP_SERVER_DOWN). */
LDAP_API int LDAP_CALL ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
LDAP_API int LDAP_CALL ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                                   int freeit);
/* end result parsing */
/* entries */
/* Walking a result chain. The walkers only read the chain; they need a
 * handle only to refuse a null one (counts then give -1) and record
 * nothing. */
LDAP_API int LDAP_CALL ldap_count_entries(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_next_entry(LDAP *ld, LDAPMessage *entry);
LDAP_API int LDAP_CALL ldap_count_references(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAP_API LDAPMessage *LDAP_CALL ldap_next_reference(LDAP *ld, LDAPMessage *ref);
/* The entry's DN as a new string (release with ldap_memfree), or NULL. */
LDAP_API char *LDAP_CALL ldap_get_dn(LDAP *ld, LDAPMessage *entry);
/* The entry's controls through serverctrlsp (NULL when none; release with
 * ldap_controls_free). Returns a result code. */
LDAP_API int LDAP_CALL ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***serverctrlsp);
/* The entry's attribute descriptions, one after another, each a new string
 * (ldap_memfree). ldap_first_attribute hands out a BerElement for the walk;
 * release it with ldap_ber_free(ber, 0) when done (a non-zero freebuf would
 * free the entry's own data). NULL at the end of the list (error state 0)
 * or on failure (error state set). */
LDAP_API char *LDAP_CALL ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
LDAP_API char *LDAP_CALL ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
LDAP_API void LDAP_CALL ldap_ber_free(BerElement *ber, int freebuf);
/* The values of the attribute named target (compared without regard to
 * case, options included) as a null-terminated array: strings
 * (ldap_value_free) or bervals (ldap_value_free_len). NULL when the entry
 * has no such attribute (LDAP_DECODING_ERROR recorded). */
LDAP_API char **LDAP_CALL ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target);
LDAP_API struct berval **LDAP_CALL ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target);
/* As ldap_get_values, choosing among the attributes with target's base type
 * the one whose language option (lang-xx) fits target's best; the
 * description used comes back through type (ldap_memfree) when type is not
 * NULL. */
LDAP_API char **LDAP_CALL ldap_get_lang_values(LDAP *ld, LDAPMessage *entry, const char *target, char **type);
LDAP_API struct berval **LDAP_CALL ldap_get_lang_values_len(LDAP *ld, LDAPMessage *entry, const char *target,
                                                           char **type);
LDAP_API int LDAP_CALL ldap_count_values(char **vals);
LDAP_API int LDAP_CALL ldap_count_values_len(struct berval **vals);
LDAP_API void LDAP_CALL ldap_value_free(char **vals);
LDAP_API void LDAP_CALL ldap_value_free_len(struct berval **vals);
/* The URLs of a search reference (ldap_value_free) and its controls
 * (ldap_controls_free), either out pointer may be NULL. With freeit
 * non-zero the chain is freed. Returns a result code. */
LDAP_API int LDAP_CALL ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                            LDAPControl ***serverctrlsp, int freeit);
/* end entries */
/* sorting */
/* Client-side sorting. The entry sorts reorder the first n messages of
 * *chain, n being its number of entries, and relink them in place: *chain
 * and the chain links then give the new order, and what followed them (the
 * search result) hangs after the last. Equal keys may end in any order.
 * ldap_multisort_entries sorts by the values of the listed attributes (in
 * list order, merged into one key per entry; an entry with none of them
 * sorts first), or by the DN's RDN values from the entry's own up to the
 * root when attr is NULL; cmp compares two strings. They return 0, -1 when
 * memory runs out (LDAP_NO_MEMORY recorded, the chain unchanged) or
 * LDAP_PARAM_ERROR for a null handle, chain pointer or function. A chain
 * of fewer than two entries is left alone. */
typedef int(LDAP_CALLBACK LDAP_CMP_CALLBACK)(const char *a, const char *b);
LDAP_API int LDAP_CALL ldap_multisort_entries(LDAP *ld, LDAPMessage **chain, char **attr,
                                              LDAP_CMP_CALLBACK *cmp);
LDAP_API int LDAP_CALL ldap_sort_entries(LDAP *ld, LDAPMessage **chain, const char *attr,
                                         LDAP_CMP_CALLBACK *cmp);
/* Sorts by keys the application computes: gen(arg, ld, entry) returns the
 * entry's key (NULL stops the sort: the keys so far go to fre, -1 is
 * returned with LDAP_NO_MEMORY recorded and the chain is unchanged);
 * cmp(arg, a, b) compares two keys; fre(arg, key), when not NULL, releases
 * each key after the sort. */
typedef const struct berval *(LDAP_CALLBACK LDAP_KEYGEN_CALLBACK)(void *arg, LDAP *ld, LDAPMessage *entry);
typedef int(LDAP_CALLBACK LDAP_KEYCMP_CALLBACK)(void *arg, const struct berval *a, const struct berval *b);
typedef void(LDAP_CALLBACK LDAP_KEYFREE_CALLBACK)(void *arg, const struct berval *key);
LDAP_API int LDAP_CALL ldap_keysort_entries(LDAP *ld, LDAPMessage **chain, void *arg,
                                            LDAP_KEYGEN_CALLBACK *gen, LDAP_KEYCMP_CALLBACK *cmp,
                                            LDAP_KEYFREE_CALLBACK *fre);
/* Sorts a null-terminated string array in place; cmp receives pointers to
 * two elements, as ldap_sort_strcasecmp does. Returns 0, or
 * LDAP_PARAM_ERROR (recorded only for a NULL array). */
typedef int(LDAP_CALLBACK LDAP_VALCMP_CALLBACK)(const char **a, const char **b);
LDAP_API int LDAP_CALL ldap_sort_values(LDAP *ld, char **vals, LDAP_VALCMP_CALLBACK *cmp);
/* Compares *a and *b without regard to ASCII case; 0 when either is NULL. */
LDAP_API int LDAP_CALL ldap_sort_strcasecmp(const char **a, const char **b);
/* end sorting */
/* @end parsing */

/* @section dn: distinguished names */
/* Distinguished names as text. The explode functions return a new
 * null-terminated array (free it with ldap_value_free), or NULL on a syntax
 * error or when memory runs out; ldap_dn2ufn returns a new string (free it
 * with ldap_memfree), or NULL when memory runs out. None of them touches the
 * error state. A NULL name is read as the empty string. */
LDAP_API char ** LDAP_CALL ldap_explode_dn(const char *dn, int notypes);
LDAP_API char ** LDAP_CALL ldap_explode_rdn(const char *rdn, int notypes);
LDAP_API char ** LDAP_CALL ldap_explode_dns(const char *name);
LDAP_API int LDAP_CALL ldap_is_dns_dn(const char *name);
LDAP_API char * LDAP_CALL ldap_dn2ufn(const char *dn);
/* @end dn */

/* @section url: LDAP URLs */
/* A parsed LDAP URL (ldap://host:port/dn?attributes?scope?filter?extensions).
 * Allocated by the parsers and released only with ldap_free_urldesc. The
 * host, DN, attribute strings and filter point into lud_string, the
 * library's private copy of the URL, so they are never freed one by one. */
typedef struct ldap_url_desc {
  char *lud_host;     /* host after percent-decoding, or NULL */
  int lud_port;       /* 0 when the URL gives none */
  char *lud_dn;       /* or NULL */
  char **lud_attrs;   /* null-terminated, or NULL when none are listed */
  int lud_scope;      /* 0 base, 1 one level, 2 subtree, -1 when absent */
  char *lud_filter;   /* or NULL */
  uint32_t lud_options; /* LDAP_URL_OPT_SECURE for ldaps://, LDAP_URL_OPT_LDAPI for ldapi:// */
  char *lud_string;   /* private */
} LDAPUrlDescription;
typedef struct ldap_url_desc LDAPURLDesc;

#define LDAP_URL_OPT_SECURE 0x01
/* ldapi://: lud_host is the percent-decoded path of a local (Unix-domain)
 * socket, for example ldapi://%2Fvar%2Frun%2Fldapi/ names /var/run/ldapi;
 * lud_port is 0. */
#define LDAP_URL_OPT_LDAPI 0x02

/* Results of ldap_url_parse and ldap_url_parse_no_defaults. */
#define LDAP_URL_ERR_NOTLDAP 1   /* not an ldap://, ldaps:// or ldapi:// URL */
#define LDAP_URL_ERR_NODN 2      /* no "/" before the DN, and one is required */
#define LDAP_URL_ERR_BADSCOPE 3  /* scope other than base, one or sub */
#define LDAP_URL_ERR_MEM 4       /* out of memory */
#define LDAP_URL_ERR_PARAM 5     /* null argument; from ldap_url_parse also a critical extension */
#define LDAP_URL_UNRECOGNIZED_CRITICAL_EXTENSION 6

/* 1 when url starts like an LDAP URL (optionally "<" and "URL:" before the
 * scheme), else 0. */
LDAP_API int LDAP_CALL ldap_is_ldap_url(const char *url);
/* Parse url into a new record stored in *ludpp (NULL on any failure). The
 * plain form requires the DN part and fills in defaults: base scope, the
 * filter "(objectclass=*)" and a NULL DN for an empty one. */
LDAP_API int LDAP_CALL ldap_url_parse(const char *url, LDAPURLDesc **ludpp);
LDAP_API int LDAP_CALL ldap_url_parse_no_defaults(const char *url, LDAPURLDesc **ludpp,
                                                  int dn_required);
/* Frees a record from the parsers; NULL is ignored. */
LDAP_API void LDAP_CALL ldap_free_urldesc(LDAPURLDesc *ludp);
/* Writes a record back as URL text (release with ldap_memfree): scheme,
 * host and port, DN, attributes, scope and filter, percent-encoding what
 * the parser would otherwise cut at; parts left at their absent values end
 * the URL early. NULL for a NULL record or when memory runs out. */
LDAP_API char *LDAP_CALL ldap_url_desc2str(LDAPURLDesc *ludp);
/* Runs the search a URL describes against the server it names (or the
 * handle's default host when it names none; port 636 for ldaps:// and 389
 * otherwise when it gives no port), on a connection bound through the
 * rebind callback when one is set. ldap_url_search returns the message ID,
 * or -1 with the reason in the error state (LDAP_PARAM_ERROR for a URL
 * that does not parse). The synchronous forms return the search's result
 * code, the recorded code when it cannot be started, or LDAP_TIMEOUT after
 * abandoning a search whose time-out ran out; a zero time-out is refused
 * with LDAP_PARAM_ERROR and a NULL one waits without limit. *res is the
 * caller's (ldap_msgfree) whenever it is not NULL. */
LDAP_API int LDAP_CALL ldap_url_search(LDAP *ld, const char *url, int attrsonly);
LDAP_API int LDAP_CALL ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res);
LDAP_API int LDAP_CALL ldap_url_search_st(LDAP *ld, const char *url, int attrsonly,
                                          struct timeval *timeout, LDAPMessage **res);
/* @end url */

/* @section text: UTF-8 functions and pattern matching */
/* Character functions over NUL-terminated UTF-8 text. They never reject
 * malformed input: a lead byte says how many bytes a character may have,
 * and the first byte that is not a continuation byte (the terminating NUL
 * included) ends it early, so none of them reads past the NUL. None of
 * them allocates. ldap_utf8prev may look up to six bytes before its
 * argument: call it only where such bytes belong to the same buffer. */
LDAP_API char * LDAP_CALL ldap_utf8next(char *s);
LDAP_API char * LDAP_CALL ldap_utf8prev(char *s);
LDAP_API int LDAP_CALL ldap_utf8len(const char *s);
LDAP_API int LDAP_CALL ldap_utf8copy(char *dst, const char *src);
LDAP_API size_t LDAP_CALL ldap_utf8characters(const char *s);
LDAP_API uint32_t LDAP_CALL ldap_utf8getcc(const char **src);
LDAP_API char * LDAP_CALL ldap_utf8strtok_r(char *s, const char *delimiters, char **last);
LDAP_API int LDAP_CALL ldap_utf8isalnum(const char *s);
LDAP_API int LDAP_CALL ldap_utf8isalpha(const char *s);
LDAP_API int LDAP_CALL ldap_utf8isdigit(const char *s);
LDAP_API int LDAP_CALL ldap_utf8isxdigit(const char *s);
LDAP_API int LDAP_CALL ldap_utf8isspace(const char *s);
/* @end text */

/* @section cache: memory cache and legacy cache hooks */
/* The memory cache: search results kept in memory and shared by every
 * handle attached to it (ldap_memcache_set). A cache belongs to the
 * application and outlives its handles; unbinding a handle detaches it.
 * Times are in seconds (0: nothing expires), sizes in bytes (0: no limit).
 * With a thread-function table the cache locks itself with its mutex
 * functions; without one it does no locking. ldap_memcache_flush drops
 * stored answers holding an entry within scope of dn (every stored answer
 * for a null dn); ldap_memcache_update drops those past their time to
 * live. */
typedef struct LDAPMemoryCache LDAPMemoryCache;
LDAP_API int LDAP_CALL ldap_memcache_init(uint32_t ttl, uint32_t size, char **baseDNs,
                                          struct ldap_thread_fns *thread_fns, LDAPMemoryCache **cachep);
LDAP_API int LDAP_CALL ldap_memcache_set(LDAP *ld, LDAPMemoryCache *cache);
LDAP_API int LDAP_CALL ldap_memcache_get(LDAP *ld, LDAPMemoryCache **cachep);
LDAP_API void LDAP_CALL ldap_memcache_flush(LDAPMemoryCache *cache, char *dn, int scope);
LDAP_API void LDAP_CALL ldap_memcache_update(LDAPMemoryCache *cache);
LDAP_API void LDAP_CALL ldap_memcache_destroy(LDAPMemoryCache *cache);

/* The legacy cache hooks (LDAP_OPT_X_CACHE_FUNCTIONS, enabled with
 * LDAP_OPT_X_CACHE_ENABLE): an application cache the library consults
 * before it sends an operation (a non-zero answer is the message ID the
 * cache answers under), before ldap_result waits (a non-zero answer is
 * returned as the result), and tells about each arriving search entry (the
 * add hook, message ID -1, with an extra "cachedtime" modification). With
 * the strategy LDAP_CACHE_LOCALDB, ldap_result returns 0 (LDAP_TIMEOUT)
 * when the result hook has nothing. The DN and modifications handed to the
 * add hook stay the library's. */
#define LDAP_CACHE_CHECK 0
#define LDAP_CACHE_POPULATE 1
#define LDAP_CACHE_LOCALDB 2
typedef int(LDAP_CALLBACK LDAP_CF_BIND_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn,
                                                 const struct berval *creds, int method);
typedef int(LDAP_CALLBACK LDAP_CF_UNBIND_CALLBACK)(LDAP *ld, int msgid, unsigned long tag);
typedef int(LDAP_CALLBACK LDAP_CF_SEARCH_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *base,
                                                   int scope, const char *filter, char **attrs, int attrsonly);
typedef int(LDAP_CALLBACK LDAP_CF_COMPARE_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn,
                                                    const char *attr, const struct berval *value);
typedef int(LDAP_CALLBACK LDAP_CF_ADD_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn,
                                                LDAPMod **attrs);
typedef int(LDAP_CALLBACK LDAP_CF_DELETE_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn);
typedef int(LDAP_CALLBACK LDAP_CF_MODIFY_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn,
                                                   LDAPMod **mods);
typedef int(LDAP_CALLBACK LDAP_CF_MODRDN_CALLBACK)(LDAP *ld, int msgid, unsigned long tag, const char *dn,
                                                   const char *newrdn, int deleteoldrdn);
typedef int(LDAP_CALLBACK LDAP_CF_RESULT_CALLBACK)(LDAP *ld, int msgid, int all, struct timeval *timeout,
                                                   LDAPMessage **result);
typedef int(LDAP_CALLBACK LDAP_CF_FLUSH_CALLBACK)(LDAP *ld, const char *dn, const char *filter);
struct ldap_cache_fns {
  void *lcf_private;
  LDAP_CF_BIND_CALLBACK *lcf_bind;
  LDAP_CF_UNBIND_CALLBACK *lcf_unbind;
  LDAP_CF_SEARCH_CALLBACK *lcf_search;
  LDAP_CF_COMPARE_CALLBACK *lcf_compare;
  LDAP_CF_ADD_CALLBACK *lcf_add;
  LDAP_CF_DELETE_CALLBACK *lcf_delete;
  LDAP_CF_MODIFY_CALLBACK *lcf_modify;
  LDAP_CF_MODRDN_CALLBACK *lcf_modrdn;
  LDAP_CF_RESULT_CALLBACK *lcf_result;
  LDAP_CF_FLUSH_CALLBACK *lcf_flush;
};
typedef struct ldap_cache_fns LegacyCacheFunctions;
LDAP_API int LDAP_CALL ldap_cache_flush(LDAP *ld, const char *dn, const char *filter);
/* @end cache */

/* @section utilities: filters, templates, formatting, search preferences, friendly names */

/* Display templates: how to show entries of a given kind. A template file
 * is read into a chain of templates; each template lists the object
 * classes it applies to and the items (attributes with a syntax, a label
 * and options) laid out in rows and columns. Everything in a chain belongs
 * to the chain and is released with ldap_free_templates. */
#define LDAP_TEMPLATE_VERSION 1

/* Syntax classes (high byte of a syntax value) and the button bit. */
#define LDAP_SYN_TYPE_TEXT 0x01000000UL
#define LDAP_SYN_TYPE_IMAGE 0x02000000UL
#define LDAP_SYN_TYPE_BOOLEAN 0x04000000UL
#define LDAP_SYN_TYPE_BUTTON 0x08000000UL
#define LDAP_SYN_TYPE_ACTION 0x10000000UL
#define LDAP_SYN_OPT_DEFER 0x00010000UL
#define LDAP_GET_SYN_TYPE(syid) ((syid) & 0xFF000000UL)
#define LDAP_GET_SYN_OPTIONS(syid) ((syid) & 0x00FF0000UL)

/* Syntax values, by keyword of the template file. */
#define LDAP_SYN_CASEIGNORESTR (1 | LDAP_SYN_TYPE_TEXT)                         /* cis */
#define LDAP_SYN_MULTILINESTR (2 | LDAP_SYN_TYPE_TEXT)                          /* mls */
#define LDAP_SYN_DN (3 | LDAP_SYN_TYPE_TEXT)                                    /* dn */
#define LDAP_SYN_BOOLEAN (4 | LDAP_SYN_TYPE_BOOLEAN)                            /* bool */
#define LDAP_SYN_JPEGIMAGE (5 | LDAP_SYN_TYPE_IMAGE)                            /* jpeg */
#define LDAP_SYN_JPEGBUTTON (6 | LDAP_SYN_TYPE_BUTTON | LDAP_SYN_OPT_DEFER)     /* jpegbtn */
#define LDAP_SYN_FAXIMAGE (7 | LDAP_SYN_TYPE_IMAGE)                             /* fax */
#define LDAP_SYN_FAXBUTTON (8 | LDAP_SYN_TYPE_BUTTON | LDAP_SYN_OPT_DEFER)      /* faxbtn */
#define LDAP_SYN_AUDIOBUTTON (9 | LDAP_SYN_TYPE_BUTTON | LDAP_SYN_OPT_DEFER)    /* audiobtn */
#define LDAP_SYN_TIME (10 | LDAP_SYN_TYPE_TEXT)                                 /* time */
#define LDAP_SYN_DATE (11 | LDAP_SYN_TYPE_TEXT)                                 /* date */
#define LDAP_SYN_LABELEDURL (12 | LDAP_SYN_TYPE_TEXT)                           /* url */
#define LDAP_SYN_SEARCHACTION (13 | LDAP_SYN_TYPE_ACTION)                       /* searchact */
#define LDAP_SYN_LINKACTION (14 | LDAP_SYN_TYPE_ACTION)                         /* linkact */
#define LDAP_SYN_ADDDNACTION (15 | LDAP_SYN_TYPE_ACTION)                        /* adddnact, addact */
#define LDAP_SYN_VERIFYDNACTION (16 | LDAP_SYN_TYPE_ACTION)                     /* verifyact */
#define LDAP_SYN_RFC822ADDR (17 | LDAP_SYN_TYPE_TEXT)                           /* mail */

/* Template options (dt_options). */
#define LDAP_DTMPL_OPT_ADDABLE 0x00000001UL    /* addable */
#define LDAP_DTMPL_OPT_ALLOWMODRDN 0x00000002UL /* modrdn */
#define LDAP_DTMPL_OPT_ALTVIEW 0x00000004UL    /* altview */
#define LDAP_IS_DISPTMPL_OPTION_SET(tmpl, option) (((tmpl)->dt_options & (option)) != 0)

/* Item options (ti_options). */
#define LDAP_DITEM_OPT_READONLY 0x00000001UL      /* ro */
#define LDAP_DITEM_OPT_SORTVALUES 0x00000002UL    /* sort */
#define LDAP_DITEM_OPT_SINGLEVALUED 0x00000004UL  /* 1val */
#define LDAP_DITEM_OPT_HIDEIFEMPTY 0x00000008UL   /* hide */
#define LDAP_DITEM_OPT_VALUEREQUIRED 0x00000010UL /* required */
#define LDAP_DITEM_OPT_HIDEIFFALSE 0x00000020UL   /* hideiffalse */
#define LDAP_IS_TMPLITEM_OPTION_SET(item, option) (((item)->ti_options & (option)) != 0)

/* Add defaults (ad_source). */
#define LDAP_ADSRC_CONSTANTVALUE 1 /* constant: ad_value is the value */
#define LDAP_ADSRC_ADDERSDN 2      /* addersdn: the adder's DN; ad_value is NULL */

/* Error codes of the template and search-preference readers; their texts
 * come from ldap_tmplerr2string. */
#define LDAP_TMPL_ERR_VERSION 1
#define LDAP_TMPL_ERR_MEM 2
#define LDAP_TMPL_ERR_SYNTAX 3
#define LDAP_TMPL_ERR_FILE 4

/* One line of object classes; a template applies to an entry holding all
 * the classes of one of its lines. */
struct ldap_oclist {
  char **oc_objclasses; /* null-terminated */
  struct ldap_oclist *oc_next;
};

/* A value given to new entries made from a template. */
struct ldap_adddeflist {
  int ad_source;    /* LDAP_ADSRC_CONSTANTVALUE or LDAP_ADSRC_ADDERSDN */
  char *ad_attrname;
  char *ad_value;   /* NULL for LDAP_ADSRC_ADDERSDN */
  struct ldap_adddeflist *ad_next;
};

/* One item: an attribute shown with a syntax and a label. The first item
 * of each row links to the next row; every item links to the next column
 * of its row. */
struct ldap_tmplitem {
  uint32_t ti_syntaxid;  /* LDAP_SYN_* */
  uint32_t ti_options;   /* LDAP_DITEM_OPT_* */
  char *ti_attrname;     /* or NULL */
  char *ti_label;        /* may be empty */
  char **ti_args;        /* null-terminated, or NULL when there are none */
  struct ldap_tmplitem *ti_next_in_row;  /* next column, or NULL */
  struct ldap_tmplitem *ti_next_in_col;  /* next row (row heads only), or NULL */
  void *ti_appdata;      /* the application's; left NULL, never read */
};

struct ldap_disptmpl {
  char *dt_name;            /* looked up by ldap_name2template */
  char *dt_pluralname;      /* the template's second line */
  char *dt_iconname;        /* the template's third line */
  uint32_t dt_options;      /* LDAP_DTMPL_OPT_* */
  struct ldap_oclist *dt_oclist;
  char *dt_authattrname;    /* or NULL */
  char *dt_defrdnattrname;
  char *dt_defaddlocation;  /* or NULL */
  struct ldap_adddeflist *dt_adddeflist;
  struct ldap_tmplitem *dt_items; /* head of the first row */
  void *dt_appdata;         /* the application's; left NULL, never read */
  struct ldap_disptmpl *dt_next;
};

/* Read a template file, or a buffer of buflen bytes, into a new chain in
 * *tmpllistp. Return 0 or an LDAP_TMPL_ERR_* code; *tmpllistp is NULL on
 * every error (nothing read is kept) and for a file without templates. */
LDAP_API int LDAP_CALL ldap_init_templates(const char *file, struct ldap_disptmpl **tmpllistp);
LDAP_API int LDAP_CALL ldap_init_templates_buf(const char *buf, long buflen,
                                               struct ldap_disptmpl **tmpllistp);
/* Frees a whole chain; NULL is ignored. */
LDAP_API void LDAP_CALL ldap_free_templates(struct ldap_disptmpl *tmpllist);
LDAP_API struct ldap_disptmpl *LDAP_CALL ldap_first_disptmpl(struct ldap_disptmpl *tmpllist);
LDAP_API struct ldap_disptmpl *LDAP_CALL ldap_next_disptmpl(struct ldap_disptmpl *tmpllist,
                                                            struct ldap_disptmpl *tmpl);
/* The first template named name (ignoring case), or NULL. */
LDAP_API struct ldap_disptmpl *LDAP_CALL ldap_name2template(const char *name,
                                                           struct ldap_disptmpl *tmpllist);
/* The first template with an object-class line whose classes all appear
 * (ignoring case) in the entry's null-terminated oclist, or NULL. */
LDAP_API struct ldap_disptmpl *LDAP_CALL ldap_oc2template(char **oclist,
                                                         struct ldap_disptmpl *tmpllist);
/* The attributes a template shows, after copies of includeattrs: a new
 * null-terminated array of new strings (ldap_value_free), or NULL when it
 * would be empty or memory runs out. With a non-zero syntaxmask, items
 * whose syntax shares a bit with it are left out when exclude is set, and
 * only they are kept when it is clear. */
LDAP_API char **LDAP_CALL ldap_tmplattrs(struct ldap_disptmpl *tmpl, char **includeattrs, int exclude,
                                         uint32_t syntaxmask);
/* Rows are walked from ldap_first_tmplrow, the columns of a row from its
 * head; each walker returns NULL at the end or for a NULL argument. */
LDAP_API struct ldap_tmplitem *LDAP_CALL ldap_first_tmplrow(struct ldap_disptmpl *tmpl);
LDAP_API struct ldap_tmplitem *LDAP_CALL ldap_next_tmplrow(struct ldap_disptmpl *tmpl,
                                                          struct ldap_tmplitem *row);
LDAP_API struct ldap_tmplitem *LDAP_CALL ldap_first_tmplcol(struct ldap_disptmpl *tmpl,
                                                           struct ldap_tmplitem *row);
LDAP_API struct ldap_tmplitem *LDAP_CALL ldap_next_tmplcol(struct ldap_disptmpl *tmpl,
                                                          struct ldap_tmplitem *row,
                                                          struct ldap_tmplitem *col);
/* The text of an LDAP_TMPL_ERR_* code (a constant string; "Unknown error"
 * for any other code). */
LDAP_API char *LDAP_CALL ldap_tmplerr2string(int err);
/* Filter configuration: lists of filter templates, each list chosen by a
 * tag and by a pattern the typed value must match, turned into search
 * filters one by one. A description is read from a file or a buffer and
 * released with ldap_getfilter_free; the record the getters return belongs
 * to the description and is overwritten by the next call. */
typedef struct ldap_filt_desc LDAPFilterDescription;
typedef struct ldap_filt_desc LDAPFiltDesc;

typedef struct ldap_filt_info {
  char *lfi_filter; /* the built filter */
  char *lfi_desc;   /* the item's description */
  int lfi_scope;    /* LDAP_SCOPE_BASE, _ONELEVEL or _SUBTREE */
  int lfi_isexact;  /* 1 when the template holds neither "*" nor "~" */
} LDAPFilterInfo;
typedef LDAPFilterInfo LDAPFiltInfo;

/* The size of the buffer each filter handed out is built in. */
#define LDAP_FILT_MAXSIZ 1024

/* Read a filter configuration file, or buflen bytes of a buffer (0 gives
 * an empty description). NULL when the input does not read (a bad line,
 * a value pattern that does not compile: reported on the standard error
 * stream) or memory runs out. */
LDAP_API LDAPFiltDesc *LDAP_CALL ldap_init_getfilter(const char *fname);
LDAP_API LDAPFiltDesc *LDAP_CALL ldap_init_getfilter_buf(const char *buf, long buflen);
/* Frees the description with everything it holds; NULL is ignored. */
LDAP_API void LDAP_CALL ldap_getfilter_free(LDAPFiltDesc *lfdp);
/* Chooses the first list whose tag matches the pattern tagpat and whose
 * value pattern matches value, and returns its first filter; NULL when no
 * list fits, memory runs out, or the filter does not fit its buffer.
 * ldap_getnextfilter returns the following filters of that list, then
 * NULL; a filter too long for the buffer is never handed out cut short:
 * NULL ends the list there. */
LDAP_API LDAPFiltInfo *LDAP_CALL ldap_getfirstfilter(LDAPFiltDesc *lfdp, const char *tagpat,
                                                     const char *value);
LDAP_API LDAPFiltInfo *LDAP_CALL ldap_getnextfilter(LDAPFiltDesc *lfdp);
/* Sets the text written before and after every filter handed out (copies;
 * NULL for none). 0, or LDAP_PARAM_ERROR for a NULL description (or
 * LDAP_NO_MEMORY when a copy cannot be made; nothing is changed then). */
LDAP_API int LDAP_CALL ldap_set_filter_additions(LDAPFiltDesc *lfdp, const char *prefix,
                                                 const char *suffix);
LDAP_API int LDAP_CALL ldap_setfilteraffixes(LDAPFiltDesc *lfdp, const char *prefix,
                                             const char *suffix);
/* Builds a filter into buf (buflen bytes with its NUL) from the template
 * filtpattern: %a is attr, %v the value with parentheses escaped, %e the
 * value with every special character escaped; %v1 to %v9 (and %e...) are
 * single words of valwords, %vN- the words from N on, %vN-M a range, %v$
 * the last word; %% is a percent sign. prefix and suffix are written
 * around it. 0; LDAP_SIZELIMIT_EXCEEDED when the filter does not fit (buf
 * then holds the empty string, never a shortened filter); LDAP_PARAM_ERROR
 * for a NULL buf or filtpattern or a zero buflen. */
LDAP_API int LDAP_CALL ldap_create_filter(char *buf, unsigned long buflen, const char *filtpattern,
                                          const char *prefix, const char *suffix, const char *attr,
                                          const char *value, char **valwords);
LDAP_API int LDAP_CALL ldap_build_filter(char *buf, unsigned long buflen, const char *filtpattern,
                                         const char *prefix, const char *suffix, const char *attr,
                                         const char *value, char **valwords);
/* Search preferences: for each kind of object a user may search for, the
 * texts and choices a search dialogue offers. The library reads them into
 * a chain of search objects and does not interpret the texts. The error
 * codes are those of the template readers (LDAP_SEARCHPREF_ERR_* equal
 * LDAP_TMPL_ERR_*; ldap_tmplerr2string gives their texts). */
#define LDAP_SEARCHPREF_VERSION_ZERO 0 /* files without an options line */
#define LDAP_SEARCHPREF_VERSION 1
#define LDAP_SEARCHPREF_ERR_VERSION LDAP_TMPL_ERR_VERSION
#define LDAP_SEARCHPREF_ERR_MEM LDAP_TMPL_ERR_MEM
#define LDAP_SEARCHPREF_ERR_SYNTAX LDAP_TMPL_ERR_SYNTAX
#define LDAP_SEARCHPREF_ERR_FILE LDAP_TMPL_ERR_FILE

#define LDAP_SEARCHOBJ_OPT_INTERNAL 0x00000001UL /* internal */

/* An attribute the user may search on. */
struct ldap_searchattr {
  char *sa_attrlabel;
  char *sa_attr;
  uint32_t sa_matchtypebitmap; /* which of the object's match rows apply */
  char *sa_selectattr;
  char *sa_selecttext;
  struct ldap_searchattr *sa_next;
};

/* A kind of match, with the filter it uses. */
struct ldap_searchmatch {
  char *sm_matchprompt;
  char *sm_filter;
  struct ldap_searchmatch *sm_next;
};

struct ldap_searchobj {
  char *so_objtypeprompt;       /* the object's first line */
  uint32_t so_options;          /* LDAP_SEARCHOBJ_OPT_* */
  char *so_prompt;
  short so_defaultscope;        /* LDAP_SCOPE_BASE, _ONELEVEL or _SUBTREE */
  char *so_filterprefix;
  char *so_filtertag;
  char *so_defaultselectattr;
  char *so_defaultselecttext;
  struct ldap_searchattr *so_salist;
  struct ldap_searchmatch *so_smlist;
  struct ldap_searchobj *so_next;
};
typedef struct ldap_searchobj LDAPSearchObject;

/* Read a search-preferences file, or buflen bytes of a buffer, into a new
 * chain in *solistp. 0 or an LDAP_SEARCHPREF_ERR_* code; *solistp is NULL
 * on every error and for a file without objects. */
LDAP_API int LDAP_CALL ldap_init_searchprefs(const char *file, struct ldap_searchobj **solistp);
LDAP_API int LDAP_CALL ldap_init_searchprefs_buf(const char *buf, long buflen,
                                                 struct ldap_searchobj **solistp);
/* Frees a whole chain; NULL is ignored. */
LDAP_API void LDAP_CALL ldap_free_searchprefs(struct ldap_searchobj *solist);
LDAP_API struct ldap_searchobj *LDAP_CALL ldap_first_searchobj(struct ldap_searchobj *solist);
LDAP_API struct ldap_searchobj *LDAP_CALL ldap_next_searchobj(struct ldap_searchobj *solist,
                                                             struct ldap_searchobj *so);

/* Friendly names: a map file of lines "SHORT<tab>FRIENDLY" ("#" starts a
 * comment line), read on first use into an array the caller keeps. */
typedef struct friendly {
  char *f_unfriendly; /* NULL in the entry that ends the map */
  char *f_friendly;
} FriendlyMapEntry;
typedef FriendlyMapEntry *FriendlyMap;

/* The friendly name for uname (compared ignoring case) from the map in
 * *map, loading it from filename first when *map is NULL; uname itself
 * when the map has no entry or cannot be loaded (the next call then tries
 * the file again). The result belongs to the map or is uname. A NULL map
 * gives uname; a NULL uname gives NULL. */
LDAP_API char *LDAP_CALL ldap_friendly_name(const char *filename, char *uname, FriendlyMap *map);
/* Frees the map and sets *map to NULL; does nothing for NULL. */
LDAP_API void LDAP_CALL ldap_free_friendlymap(FriendlyMap *map);
/* entry formatting */
/* Entries and values written as text or HTML. Nothing is built whole: each
 * piece of output (a line, mostly) goes at once to the application's write
 * procedure, with its length in bytes; the text is valid only during the
 * call. buf, when not NULL, is a work buffer of at least
 * LDAP_DTMPL_BUFSIZ bytes; without one the call allocates its own. A
 * piece longer than the work buffer is composed in a larger block from the
 * allocation hooks: nothing is cut or written past the buffer. In HTML
 * every text taken from an entry, a label or a template is escaped (&, <,
 * >, " and '), and a "url" value becomes a link only for the schemes http,
 * https, ftp, mailto, ldap and ldaps; other URLs are shown as text. */
#define LDAP_DTMPL_BUFSIZ 8192
typedef int(LDAP_CALLBACK LDAP_WRITE_CALLBACK)(void *writeparm, char *p, int len);
/* One attribute's values with their label, by syntax (LDAP_SYN_* of the
 * display templates; only text and boolean syntaxes write anything), label
 * values from column labelwidth (15 for 0 or less); rdncount limits the
 * RDNs shown of "dn" values (0: all). urlprefix NULL means "ldap:///".
 * Return 0, LDAP_PARAM_ERROR (null handle or write procedure) or
 * LDAP_NO_MEMORY. */
LDAP_API int LDAP_CALL ldap_vals2text(LDAP *ld, char *buf, char **vals, char *label, int labelwidth,
                                      unsigned long syntaxid, LDAP_WRITE_CALLBACK *writeproc,
                                      void *writeparm, char *eol, int rdncount);
LDAP_API int LDAP_CALL ldap_vals2html(LDAP *ld, char *buf, char **vals, char *label, int labelwidth,
                                      unsigned long syntaxid, LDAP_WRITE_CALLBACK *writeproc,
                                      void *writeparm, char *eol, int rdncount, char *urlprefix);
/* Whole entries. tmpl is a display template (NULL: every attribute of
 * the entry, in its order, labelled with its name); defattrs and defvals
 * are parallel arrays of attribute names and value lists used for what the
 * entry lacks (both may be NULL). rdncount limits the RDNs shown of DNs.
 * opts: LDAP_DISP_OPT_AUTOLABELWIDTH takes the label column from the
 * template's longest label; LDAP_DISP_OPT_HTMLBODYONLY writes HTML without
 * page header and footer and performs the template's search actions;
 * LDAP_DISP_OPT_DOSEARCHACTIONS is the same bit; LDAP_DISP_OPT_NONLEAF
 * adds the "Move Up To" and "Browse Below" links (HTML). ldap_entry2html
 * takes the search base of the search actions and the links' URL prefix
 * (NULL: "ldap:///"). The _search forms read the entry (dn, or entry's own
 * DN) from the server first, choosing the template from tmpllist by its
 * object classes; their NULL urlprefix gives the text form. A template's
 * search action (performed with LDAP_DISP_OPT_DOSEARCHACTIONS) builds its
 * filter in a buffer of 256 bytes; a filter that does not fit is never
 * used cut short: the action is refused with LDAP_FILTER_ERROR. An error
 * of a search action ends the layout after the current row. All return a
 * result code: LDAP_PARAM_ERROR for a null handle, write procedure or
 * entry (or a search action without its three arguments, or "-dnb"),
 * LDAP_NO_MEMORY, LDAP_LOCAL_ERROR when the write procedure refuses a
 * search action's link, or the first error that stopped the layout. */
struct ldap_disptmpl;
#define LDAP_DISP_OPT_AUTOLABELWIDTH 0x00000001UL
#define LDAP_DISP_OPT_HTMLBODYONLY 0x00000002UL
#define LDAP_DISP_OPT_DOSEARCHACTIONS 0x00000002UL
#define LDAP_DISP_OPT_NONLEAF 0x00000004UL
LDAP_API int LDAP_CALL ldap_entry2text(LDAP *ld, char *buf, LDAPMessage *entry, struct ldap_disptmpl *tmpl,
                                       char **defattrs, char ***defvals, LDAP_WRITE_CALLBACK *writeproc,
                                       void *writeparm, char *eol, int rdncount, unsigned long opts);
LDAP_API int LDAP_CALL ldap_entry2html(LDAP *ld, char *buf, LDAPMessage *entry, struct ldap_disptmpl *tmpl,
                                       char **defattrs, char ***defvals, LDAP_WRITE_CALLBACK *writeproc,
                                       void *writeparm, char *eol, int rdncount, unsigned long opts,
                                       char *base, char *urlprefix);
LDAP_API int LDAP_CALL ldap_entry2text_search(LDAP *ld, char *dn, char *base, LDAPMessage *entry,
                                              struct ldap_disptmpl *tmpllist, char **defattrs,
                                              char ***defvals, LDAP_WRITE_CALLBACK *writeproc,
                                              void *writeparm, char *eol, int rdncount, unsigned long opts);
LDAP_API int LDAP_CALL ldap_entry2html_search(LDAP *ld, char *dn, char *base, LDAPMessage *entry,
                                              struct ldap_disptmpl *tmpllist, char **defattrs,
                                              char ***defvals, LDAP_WRITE_CALLBACK *writeproc,
                                              void *writeparm, char *eol, int rdncount, unsigned long opts,
                                              char *urlprefix);
/* end entry formatting */
/* user-friendly-name search */
/* A user-friendly name lists the parts of a name from the most specific
 * to the most general, separated by commas: "ann lee, Org, US". Parts need
 * no attribute types; a part in double quotes may hold commas, and a
 * backslash keeps the character after it. The search resolves the parts
 * from the last, each with the filters of the handle's filter
 * configuration (ldap_ufn_setfilter) below the entries the part before it
 * found: the last part with the list tagged tag1 (one level, then the
 * whole subtree), middle parts with tag2, the first part with tag3 (whole
 * subtree, asking for attrs). Names of three or more parts, or any name
 * when the handle has no prefix, are resolved from the root first; then,
 * until entries are found, below the prefix (ldap_ufn_setprefix) and below
 * each of its ancestors. *res receives the entries found for the first
 * part, followed by one search result, or NULL when nothing was found.
 * While a search waits, cancelproc (when not NULL) is called with
 * cancelparm after every 0.1 s without a result; a non-zero answer
 * abandons the search and the call returns LDAP_USER_CANCELLED.
 * Returns the code of the last search made; LDAP_PARAM_ERROR without a
 * filter configuration, LDAP_LOCAL_ERROR for a name or prefix that does
 * not split (an empty part, an unclosed quote), LDAP_NO_MEMORY, or -1
 * when waiting for a result failed. _c uses the tags "ufn first",
 * "ufn intermediate" and "ufn last"; _s does too, with ldap_ufn_timeout
 * counting down the handle's LDAP_OPT_TIMELIMIT when it is not 0. */
typedef int(LDAP_CALLBACK LDAP_CANCELPROC_CALLBACK)(void *cancelparm);
LDAP_API int LDAP_CALL ldap_ufn_search_ct(LDAP *ld, char *ufn, char **attrs, int attrsonly,
                                          LDAPMessage **res, LDAP_CANCELPROC_CALLBACK *cancelproc,
                                          void *cancelparm, char *tag1, char *tag2, char *tag3);
LDAP_API int LDAP_CALL ldap_ufn_search_c(LDAP *ld, char *ufn, char **attrs, int attrsonly,
                                         LDAPMessage **res, LDAP_CANCELPROC_CALLBACK *cancelproc,
                                         void *cancelparm);
LDAP_API int LDAP_CALL ldap_ufn_search_s(LDAP *ld, char *ufn, char **attrs, int attrsonly,
                                         LDAPMessage **res);
/* Replaces the handle's filter configuration with one read from fname
 * (ldap_init_getfilter) and returns it; NULL, leaving none, when it does
 * not read. The handle owns it. */
LDAP_API LDAPFiltDesc *LDAP_CALL ldap_ufn_setfilter(LDAP *ld, char *fname);
/* Replaces the handle's prefix DN with a copy of prefix (none for NULL)
 * and returns the handle's copy (NULL when memory ran out). */
LDAP_API char *LDAP_CALL ldap_ufn_setprefix(LDAP *ld, char *prefix);
/* A cancel procedure that stops a search after a given time: tvparam
 * points to two 32-bit signed integers, seconds then microseconds, which
 * each call counts down by 0.1 s. Returns 1 when the time is used up. */
LDAP_API int LDAP_CALL ldap_ufn_timeout(void *tvparam);
/* end user-friendly-name search */
/* @end utilities */

#ifdef __cplusplus
}
#endif

#endif /* ALMANAC_LDAP_H */
