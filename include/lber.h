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

/* Universal tags. */
#define LBER_BOOLEAN ((ber_tag_t)0x01U)
#define LBER_INTEGER ((ber_tag_t)0x02U)
#define LBER_BITSTRING ((ber_tag_t)0x03U)
#define LBER_OCTETSTRING ((ber_tag_t)0x04U)
#define LBER_NULL ((ber_tag_t)0x05U)
#define LBER_ENUMERATED ((ber_tag_t)0x0aU)
#define LBER_SEQUENCE ((ber_tag_t)0x30U)
#define LBER_SET ((ber_tag_t)0x31U)

/* Tag classes and the constructed bit of the first identifier octet. */
#define LBER_CLASS_UNIVERSAL 0x00U
#define LBER_CLASS_APPLICATION 0x40U
#define LBER_CLASS_CONTEXT 0x80U
#define LBER_CLASS_PRIVATE 0xc0U
#define LBER_PRIMITIVE 0x00U
#define LBER_CONSTRUCTED 0x20U
#define LBER_BIG_TAG_MASK 0x1fU
#define LBER_MORE_TAG_MASK 0x80U

/* Options of ber_alloc_t: BER_ALLOC_DER asks for the shortest length
 * encoding of every construction (stored as LBER_USE_DER). */
#define BER_ALLOC_DER 0x01
#define LBER_USE_DER 0x04

/* Options of ber_get_option / ber_set_option. The element may be null for
 * the memory functions, the reserved option and the buffer size, which are
 * process-wide. */
#define BER_OPTION_BYTES_LEFT 0x01
#define BER_OPTION_TOTAL_LENGTH 0x02
#define BER_OPTION_DER 0x04
#define BER_OPTION_SPARE_FLAG 0x08
#define BER_OPTION_POSITION 0x10
#define BER_OPTION_MEMORY_FUNCTIONS 0x20
#define BER_OPTION_RESERVED_64 0x40
#define BER_OPTION_BUFFER_SIZE 0x80
#define LBER_OPT_REMAINING_BYTES BER_OPTION_BYTES_LEFT
#define LBER_OPT_TOTAL_BYTES BER_OPTION_TOTAL_LENGTH
#define LBER_OPT_USE_DER BER_OPTION_DER
#define LBER_OPT_TRANSLATE_STRINGS BER_OPTION_SPARE_FLAG
#define LBER_OPT_BYTES_TO_WRITE BER_OPTION_POSITION
#define LBER_OPT_MEMALLOC_FN_PTRS BER_OPTION_MEMORY_FUNCTIONS
#define LBER_OPT_MEMORY_FUNCTIONS BER_OPTION_MEMORY_FUNCTIONS
#define LBER_OPT_DEBUG_LEVEL BER_OPTION_RESERVED_64
#define LBER_OPT_BUFSIZE BER_OPTION_BUFFER_SIZE

/* The codec's four allocation hooks (malloc, calloc, realloc and free
 * style). A null entry means the C run time's function of the same kind.
 * Installed process-wide with BER_OPTION_MEMORY_FUNCTIONS; set them before
 * any thread uses the library. */
typedef void *(LDAP_CALLBACK *BERMallocCallback)(size_t size);
typedef void *(LDAP_CALLBACK *BERCallocCallback)(size_t count, size_t size);
typedef void *(LDAP_CALLBACK *BERReallocCallback)(void *ptr, size_t size);
typedef void (LDAP_CALLBACK *BERFreeCallback)(void *ptr);
struct lber_memalloc_fns {
  BERMallocCallback lbermem_malloc;
  BERCallocCallback lbermem_calloc;
  BERReallocCallback lbermem_realloc;
  BERFreeCallback lbermem_free;
};

/* A socket descriptor as the Sockbuf stores it. */
typedef int64_t LBER_SOCKET;

/* One entry of an element's gather list, as handed to a gather-write
 * function by ber_flush. */
typedef struct ber_gather_entry {
  char *base;
  ber_len_t length;
} BerGatherEntry;
#define BER_GATHER_LIST_LENGTH 7

/* Plain read and write functions of a Sockbuf (options 64 and 128): called
 * with the Sockbuf's descriptor; return the byte count, or 0 or a negative
 * value when nothing was transferred. */
typedef int (LDAP_CALLBACK *BERSockbufReadFunction)(LBER_SOCKET descriptor, void *buffer, int length);
typedef int (LDAP_CALLBACK *BERSockbufWriteFunction)(LBER_SOCKET descriptor, const void *buffer, int length);

/* The I/O functions a Sockbuf reads and writes through (option 256). All
 * null means the platform's socket calls. size is
 * SOCKBUF_IO_FUNCTIONS_SIZE for the full record, or
 * SOCKBUF_IO_FUNCTIONS_SIZE_SHORT for the short form that ends before
 * gather_write. argument is passed as the last argument of every call. */
typedef int (LDAP_CALLBACK *BERExtReadFunction)(int descriptor, void *buffer, int length, void *argument);
typedef int (LDAP_CALLBACK *BERExtWriteFunction)(int descriptor, const void *buffer, int length, void *argument);
typedef int (LDAP_CALLBACK *BERGatherWriteFunction)(int descriptor, BerGatherEntry *list, int count, void *argument);
typedef struct sockbuf_io_functions {
  int size;
  BERExtReadFunction read;
  BERExtWriteFunction write;
  void *argument;
  BERGatherWriteFunction gather_write;
} SockbufIoFunctions;
#define SOCKBUF_IO_FUNCTIONS_SIZE ((int)sizeof(SockbufIoFunctions))
#define SOCKBUF_IO_FUNCTIONS_SIZE_SHORT ((int)offsetof(SockbufIoFunctions, gather_write))
#define LBER_X_EXTIO_FNS_SIZE SOCKBUF_IO_FUNCTIONS_SIZE
#define LBER_X_EXTIO_FNS_SIZE_REV0 SOCKBUF_IO_FUNCTIONS_SIZE_SHORT

/* Options of ber_sockbuf_get_option / ber_sockbuf_set_option. */
#define SOCKBUF_OPTION_COPY_OUTPUT 0x001
#define SOCKBUF_OPTION_COPY_OUTPUT_ONLY 0x002
#define SOCKBUF_OPTION_MAX_INCOMING 0x004
#define SOCKBUF_OPTION_READ_EXACT 0x008
#define SOCKBUF_OPTION_DESCRIPTOR 0x010
#define SOCKBUF_OPTION_COPY_DESCRIPTOR 0x020
#define SOCKBUF_OPTION_READ_FUNCTION 0x040
#define SOCKBUF_OPTION_WRITE_FUNCTION 0x080
#define SOCKBUF_OPTION_IO_FUNCTIONS 0x100
#define SOCKBUF_OPTION_VALID_TAG 0x200
#define SOCKBUF_OPTION_IO_ARGUMENT 0x400
#define LBER_SOCKBUF_OPT_TO_FILE SOCKBUF_OPTION_COPY_OUTPUT
#define LBER_SOCKBUF_OPT_TO_FILE_ONLY SOCKBUF_OPTION_COPY_OUTPUT_ONLY
#define LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE SOCKBUF_OPTION_MAX_INCOMING
#define LBER_SOCKBUF_OPT_NO_READ_AHEAD SOCKBUF_OPTION_READ_EXACT
#define LBER_SOCKBUF_OPT_DESC SOCKBUF_OPTION_DESCRIPTOR
#define LBER_SOCKBUF_OPT_COPYDESC SOCKBUF_OPTION_COPY_DESCRIPTOR
#define LBER_SOCKBUF_OPT_READ_FN SOCKBUF_OPTION_READ_FUNCTION
#define LBER_SOCKBUF_OPT_WRITE_FN SOCKBUF_OPTION_WRITE_FUNCTION
#define LBER_SOCKBUF_OPT_EXT_IO_FNS SOCKBUF_OPTION_IO_FUNCTIONS
#define LBER_SOCKBUF_OPT_VALID_TAG SOCKBUF_OPTION_VALID_TAG
#define LBER_SOCKBUF_OPT_SOCK_ARG SOCKBUF_OPTION_IO_ARGUMENT

/* Element buffers. Elements from ber_alloc, ber_alloc_t, der_alloc and
 * ber_init are one block (record and a first buffer); they are released
 * with ber_free. ber_init_w_nullchar and ber_stack_init prepare a record
 * the caller owns (its layout is internal to the library). Creation
 * returns null when memory runs out. */
LDAP_API BerElement *LDAP_CALL ber_alloc(void);
LDAP_API BerElement *LDAP_CALL ber_alloc_t(int options);
LDAP_API BerElement *LDAP_CALL der_alloc(void);
LDAP_API BerElement *LDAP_CALL ber_init(const struct berval *bv);
LDAP_API void LDAP_CALL ber_init_w_nullchar(BerElement *ber, int options);
LDAP_API int LDAP_CALL ber_stack_init(BerElement *ber, int options, char *buf, size_t size);
LDAP_API void *LDAP_CALL ber_special_alloc(size_t size, BerElement **out);
LDAP_API void LDAP_CALL ber_special_free(void *block, BerElement *ber);
LDAP_API BerElement *LDAP_CALL ber_dup(BerElement *ber);
LDAP_API int LDAP_CALL ber_flatten(BerElement *ber, struct berval **out);
LDAP_API void LDAP_CALL ber_reset(BerElement *ber, int was_writing);
LDAP_API void LDAP_CALL ber_free(BerElement *ber, int free_buffer);
LDAP_API ber_slen_t LDAP_CALL ber_read(BerElement *ber, char *dst, ber_len_t len);
LDAP_API ber_slen_t LDAP_CALL ber_write(BerElement *ber, const char *src, ber_len_t len, int direct);
LDAP_API int LDAP_CALL ber_get_option(BerElement *ber, int option, void *value);
LDAP_API int LDAP_CALL ber_set_option(BerElement *ber, int option, void *value);
LDAP_API void *LDAP_CALL ber_get_buf_databegin(BerElement *ber);
LDAP_API size_t LDAP_CALL ber_get_buf_datalen(BerElement *ber);

/* bervals and arrays of them; every berval the codec allocates has a NUL
 * after its bytes. */
LDAP_API struct berval *LDAP_CALL ber_bvdup(const struct berval *bv);
LDAP_API void LDAP_CALL ber_bvfree(struct berval *bv);
LDAP_API void LDAP_CALL ber_bvecfree(struct berval **bv);
LDAP_API void LDAP_CALL ber_svecfree(char **vals);
/* Releases one block the codec or the library handed out (null is
 * accepted); the same as ldap_memfree. */
LDAP_API void LDAP_CALL ber_memfree(void *ptr);
/* Releases a null-terminated array of blocks and the array itself. */
LDAP_API void LDAP_CALL ber_memvfree(void **vec);
/* Releases an array of bervals ended by an entry whose bv_val is null:
 * every bv_val, then the array. */
LDAP_API void LDAP_CALL ber_bvarray_free(struct berval *bvarray);
LDAP_API void LDAP_CALL ber_err_print(const char *text);

/* Encoding. Each returns the octets written, or -1 when the buffer cannot
 * grow; LBER_DEFAULT as tag selects the default tag. */
LDAP_API int LDAP_CALL ber_put_int(BerElement *ber, ber_int_t value, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_enum(BerElement *ber, ber_int_t value, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_boolean(BerElement *ber, int value, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_null(BerElement *ber, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_ostring(BerElement *ber, const char *bytes, ber_len_t len, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_string(BerElement *ber, const char *text, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_bitstring(BerElement *ber, const char *bits, ber_len_t bit_count, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_start_seq(BerElement *ber, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_start_set(BerElement *ber, ber_tag_t tag);
LDAP_API int LDAP_CALL ber_put_seq(BerElement *ber);
LDAP_API int LDAP_CALL ber_put_set(BerElement *ber);
LDAP_API int ber_printf(BerElement *ber, const char *format, ...);

/* Decoding. Each returns the tag read, or LBER_ERROR; strings the decoder
 * allocates come from the codec's hooks and carry a trailing NUL. */
LDAP_API ber_tag_t LDAP_CALL ber_get_tag(BerElement *ber);
LDAP_API ber_tag_t LDAP_CALL ber_skip_tag(BerElement *ber, ber_len_t *len);
LDAP_API ber_tag_t LDAP_CALL ber_peek_tag(BerElement *ber, ber_len_t *len);
LDAP_API ber_tag_t LDAP_CALL ber_get_int(BerElement *ber, ber_int_t *value);
LDAP_API ber_tag_t LDAP_CALL ber_get_boolean(BerElement *ber, ber_int_t *value);
LDAP_API ber_tag_t LDAP_CALL ber_get_null(BerElement *ber);
LDAP_API ber_tag_t LDAP_CALL ber_get_stringa(BerElement *ber, char **out);
LDAP_API ber_tag_t LDAP_CALL ber_get_stringal(BerElement *ber, struct berval **out);
LDAP_API ber_tag_t LDAP_CALL ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);
LDAP_API ber_tag_t LDAP_CALL ber_get_bitstringa(BerElement *ber, char **out, ber_len_t *bits);
LDAP_API ber_tag_t LDAP_CALL ber_first_element(BerElement *ber, ber_len_t *len, char **last);
LDAP_API ber_tag_t LDAP_CALL ber_next_element(BerElement *ber, ber_len_t *len, char *last);
LDAP_API ber_tag_t ber_scanf(BerElement *ber, const char *format, ...);

/* Sockbufs and message framing. ber_get_next returns the message's tag
 * once it is complete (its contents then lie between the element's position
 * and end), or LBER_DEFAULT while it is incomplete or on failure: the
 * platform's socket error number tells the two apart, and the element keeps
 * its progress for the next call. Its contents buffer grows as bytes arrive,
 * never ahead of them beyond a small first chunk. ber_get_next_buffer_ext
 * does the same from memory, reporting how many bytes it used, and returns
 * LBER_TOO_LARGE for a length above the Sockbuf's limit or of more than four
 * octets. ber_flush returns 0 once every byte is written (and only then
 * frees the element when asked to), -1 when a write fails (the element
 * stays the caller's and a later call resumes at the first unsent byte), and
 * on the gather-write path the count of bytes still to send. */
LDAP_API Sockbuf *LDAP_CALL ber_sockbuf_alloc(void);
LDAP_API void LDAP_CALL ber_sockbuf_free(Sockbuf *sb);
LDAP_API void LDAP_CALL ber_sockbuf_free_data(Sockbuf *sb);
LDAP_API int LDAP_CALL ber_sockbuf_set_option(Sockbuf *sb, int option, void *value);
LDAP_API int LDAP_CALL ber_sockbuf_get_option(Sockbuf *sb, int option, void *value);
LDAP_API ber_tag_t LDAP_CALL ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber);
LDAP_API ber_tag_t LDAP_CALL ber_get_next_buffer(const void *data, int size, ber_len_t *len, BerElement *ber,
                                                 int *consumed);
LDAP_API ber_tag_t LDAP_CALL ber_get_next_buffer_ext(const void *data, int size, ber_len_t *len, BerElement *ber,
                                                     int *consumed, Sockbuf *sb);
LDAP_API int LDAP_CALL ber_flush(Sockbuf *sb, BerElement *ber, int free_element);

/* @end ber */

#ifdef __cplusplus
}
#endif

#endif /* ALMANAC_LBER_H */
