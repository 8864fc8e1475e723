/* The core calls as a C99 program sees them: handles, options, the error
 * state, allocation hooks and string arrays, through the shared library
 * alone. */
#include <errno.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Blocks handed out through the hooks and not yet freed; it must be back at zero once the handle
   is unbound. */
static long live = 0;
static void *count_malloc(size_t n) {
  /* A zero-byte request gets one byte, so it still yields a non-null block that is counted and
     later freed. */
  void *p = malloc(n == 0 ? 1 : n);
  if (p != NULL) ++live;
  return p;
}
static void *count_calloc(size_t n, size_t s) {
  void *p = calloc(n == 0 ? 1 : n, s == 0 ? 1 : s);
  if (p != NULL) ++live;
  return p;
}
static void *count_realloc(void *p, size_t n) {
  void *q = realloc(p, n == 0 ? 1 : n);
  /* Only a realloc from NULL adds a block; resizing an existing one leaves the count as it is. */
  if (q != NULL && p == NULL) ++live;
  return q;
}
static void count_free(void *p) {
  if (p != NULL) --live;
  free(p);
}

int main(void) {
  /* Positional initializer: the order must match the struct's fields, malloc, calloc, realloc,
     free. */
  struct ldap_memalloc_fns fns = {count_malloc, count_calloc, count_realloc, count_free};
  LDAP *ld;
  char *m = NULL, *t = NULL;
  int version = 0, on = 0;
  char *list_text;
  char **list;
  char cn[] = "CN";

  /* Installed with a NULL handle before any handle exists, so the handle created below allocates
     through the counters. */
  CHECK(ldap_set_option(NULL, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &fns) == 0);
  CHECK(ldap_version(NULL) == 300);

  /* errno is cleared first so a stale EINVAL cannot satisfy the check; 70000 is above the largest
     port, 65535. */
  errno = 0;
  CHECK(ldap_init("127.0.0.1", 70000) == NULL && errno == EINVAL);
  ld = ldap_init("127.0.0.1", 0);
  CHECK(ld != NULL);
  if (ld == NULL) return 1;
  CHECK(live > 0);

  CHECK(ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == 0 && version == LDAP_VERSION3);
  CHECK(ldap_get_option(ld, LDAP_OPT_REFERRALS, &on) == 0 && on == 1);
  /* LDAP_OPT_OFF is passed as the value itself, not as a pointer to an int as the getter uses. */
  CHECK(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == 0);
  CHECK(ldap_get_option(ld, LDAP_OPT_REFERRALS, &on) == 0 && on == 0);
  CHECK(ldap_get_option(ld, LDAP_OPT_DEREF, NULL) == LDAP_PARAM_ERROR);

  CHECK(ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, NULL, NULL) == LDAP_SUCCESS);
  CHECK(ldap_set_option(ld, LDAP_OPT_ERROR_STRING, "gone") == 0);
  CHECK(ldap_get_lderrno(ld, &m, &t) == LDAP_NO_SUCH_OBJECT);
  /* The code and the error string are set by separate calls; the matched part stays NULL. */
  CHECK(m == NULL && t != NULL && strcmp(t, "gone") == 0);
  CHECK(strcmp(ldap_err2string(LDAP_NO_SUCH_OBJECT), "No such object") == 0);
  CHECK(ldap_set_lderrno(ld, LDAP_SUCCESS, NULL, NULL) == LDAP_SUCCESS);

  /* Allocated through the library so the hooks count it; 16 bytes holds the 12 characters and
     their terminator. */
  list_text = ldap_x_malloc(16);
  CHECK(list_text != NULL);
  if (list_text != NULL) {
    strcpy(list_text, "cn, sn ,mail");
    list = ldap_str2charray(list_text, ", ");
    /* "CN" at position 0 and "MAIL" found show that lookups ignore case and that the spaces around
       the commas were dropped. */
    CHECK(list != NULL && ldap_charray_position(list, cn) == 0 && ldap_charray_inlist(list, "MAIL") == 1);
    ldap_charray_free(list);
    ldap_x_free(list_text);
  }

  ldap_unbind(ld);
  CHECK(live == 0);
  if (failures == 0) printf("core C API: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
