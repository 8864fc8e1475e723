/*
 * lber.h: the Almanac BER codec.
 *
 * Contract: a BerElement and a Sockbuf are opaque; every element, berval,
 * berval array and string this layer hands out is released with its
 * matching ber_* free function. The codec has no error state of its own: it
 * reports failure only through return values (-1, NULL or LBER_ERROR).
 * Every block it allocates goes through the memory functions installed with
 * ber_set_option (or, together with the LDAP layer's, with ldap_set_option).
 */
#ifndef ALMANAC_LBER_H
#define ALMANAC_LBER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Export and calling-convention decoration for every public function. */
#if defined(_WIN32)
#  if defined(ALMANAC_BUILDING)
#    define LDAP_API __declspec(dllexport)
#  else
#    define LDAP_API __declspec(dllimport)
#  endif
#  define LDAP_CALL __cdecl
#  define LDAP_CALLBACK __cdecl
#else
#  define LDAP_API __attribute__((visibility("default")))
#  define LDAP_CALL
#  define LDAP_CALLBACK
#endif
#define LBER_API LDAP_API

/* Scalar types of the codec: 32-bit tags and lengths, signed 32-bit ints. */
typedef uint32_t ber_tag_t;
typedef uint32_t ber_len_t;
typedef int32_t ber_int_t;
typedef uint32_t ber_uint_t;
typedef int32_t ber_slen_t;

#define LBER_ERROR ((ber_tag_t)0xffffffffU)
#define LBER_DEFAULT ((ber_tag_t)0xffffffffU)
#define LBER_END_OF_ELEMENTS ((ber_tag_t)0xfffffffeU)
#define LBER_TOO_LARGE ((ber_tag_t)0xfffffffdU)

/* An octet string. Every berval the library allocates has a NUL byte after
 * its bv_len bytes, not counted in bv_len. */
struct berval {
  ber_len_t bv_len;
  char *bv_val;
};
typedef struct berval BerValue;

typedef struct berelement BerElement;
typedef struct sockbuf Sockbuf;

/* @section ber: element buffers, encoder, decoder, framing (owned by the codec) */
/* @end ber */

#ifdef __cplusplus
}
#endif

#endif /* ALMANAC_LBER_H */
