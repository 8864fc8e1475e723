/*
 * shared_cache.c: two handles sharing one memory cache, so that a search
 * one of them made is answered for the other without asking the server.
 *
 *   shared_cache URL BASE FILTER BIND_DN PASSWORD_FILE
 *   shared_cache ldap://127.0.0.1:389 ou=people,dc=example,dc=com '(uid=ada)' \
 *       cn=admin,dc=example,dc=com admin.pw
 *
 * Handle 1 searches (the server answers, the cache keeps the answer).
 * Then a third handle, bound as BIND_DN (password read from
 * PASSWORD_FILE) and not attached to the cache, changes the description
 * of the first entry found. Handle 2 makes the same search as handle 1
 * and still sees the old description: the answer came from the cache, not
 * from the server. The cache knows nothing of changes made elsewhere;
 * after the entry is flushed from it, handle 2 sees the new description.
 * Finally the old description is put back.
 *
 * A stored answer is found again only for the same search (base, scope,
 * filter, attributes, controls) on a handle for the same host and port,
 * bound as the same DN: handles 1 and 2 stay anonymous.
 *
 * Build: cc -std=c99 shared_cache.c $(pkg-config --cflags --libs almanac)
 */
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example.h"

/* Searches and keeps the DN and the description of the first entry. */
static int search(LDAP* ld, const char* who, const char* base, const char* filter, char* dn,
                  size_t dn_size, char* description, size_t description_size) {
  LDAPMessage *res = NULL, *e;
  char* attrs[] = {"description", NULL};
  int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, NULL, NULL, NULL,
                             LDAP_NO_LIMIT, &res);
  e = ldap_first_entry(ld, res);
  if (rc != LDAP_SUCCESS || e == NULL) {
    fprintf(stderr, "%s: search failed: %s (%d)\n", who, ldap_err2string(rc), rc);
    ldap_msgfree(res);
    return rc != LDAP_SUCCESS ? rc : LDAP_NO_SUCH_OBJECT;
  } else {
    char* d = ldap_get_dn(ld, e);
    char** vals = ldap_get_values(ld, e, "description");
    snprintf(dn, dn_size, "%s", d != NULL ? d : "");
    snprintf(description, description_size, "%s", vals != NULL ? vals[0] : "");
    printf("%s: %d entries, the first %s with description \"%.40s\"\n", who,
           ldap_count_entries(ld, res), dn, description);
    ldap_value_free(vals);
    ldap_memfree(d);
  }
  ldap_msgfree(res);
  return LDAP_SUCCESS;
}

/* Replaces the description of an entry (an empty one removes it). */
static int set_description(LDAP* ld, const char* dn, char* value) {
  char* vals[] = {value, NULL};
  LDAPMod mod = {LDAP_MOD_REPLACE, "description", {NULL}};
  LDAPMod* mods[] = {&mod, NULL};
  int rc;
  mod.mod_values = value[0] != '\0' ? vals : NULL;
  rc = ldap_modify_ext_s(ld, dn, mods, NULL, NULL);
  if (rc != LDAP_SUCCESS)
    fprintf(stderr, "modify of %s failed: %s (%d)\n", dn, ldap_err2string(rc), rc);
  return rc;
}

int main(int argc, char** argv) {
  LDAPMemoryCache* cache = NULL;
  LDAP *ld1 = NULL, *ld2 = NULL, *writer = NULL;
  char password[256], dn[512], old[512], seen[512], other_dn[512];
  char changed[] = "changed by the shared_cache example";
  int rc, status = 1;

  if (argc != 6) {
    fprintf(stderr, "usage: %s URL BASE FILTER BIND_DN PASSWORD_FILE\n", argv[0]);
    return 2;
  }
  if (read_secret(argv[5], password, sizeof password) != 0) return 2;
  /* Answers live five minutes; the cache may use up to 1 MB. Without
   * thread functions the cache takes no locks: these handles stay on one
   * thread. */
  rc = ldap_memcache_init(300, 1024 * 1024, NULL, NULL, &cache);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "cannot make the cache: %s\n", ldap_err2string(rc));
    return 1;
  }
  ld1 = open_url(argv[1]);
  ld2 = open_url(argv[1]);
  writer = open_url(argv[1]);
  if (ld1 == NULL || ld2 == NULL || writer == NULL) goto out;
  if (ldap_memcache_set(ld1, cache) != LDAP_SUCCESS ||
      ldap_memcache_set(ld2, cache) != LDAP_SUCCESS) {
    fprintf(stderr, "cannot attach the cache\n");
    goto out;
  }
  rc = ldap_simple_bind_s(writer, argv[4], password);
  memset(password, 0, sizeof password);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "bind as %s failed: %s (%d)\n", argv[4], ldap_err2string(rc), rc);
    goto out;
  }

  if (search(ld1, "handle 1", argv[2], argv[3], dn, sizeof dn, old, sizeof old) != LDAP_SUCCESS)
    goto out;
  if (set_description(writer, dn, changed) != LDAP_SUCCESS) goto out;
  printf("description of %s changed on the server\n", dn);

  if (search(ld2, "handle 2", argv[2], argv[3], other_dn, sizeof other_dn, seen, sizeof seen) !=
      LDAP_SUCCESS)
    goto restore;
  printf("handle 2 %s\n", strcmp(seen, old) == 0
                              ? "was answered from the cache (the old description)"
                              : "was answered by the server");

  /* Drop the stored answers holding this entry. */
  ldap_memcache_flush(cache, dn, LDAP_SCOPE_BASE);
  printf("cache flushed for %s\n", dn);
  if (search(ld2, "handle 2", argv[2], argv[3], other_dn, sizeof other_dn, seen, sizeof seen) !=
      LDAP_SUCCESS)
    goto restore;
  printf("handle 2 %s\n", strcmp(seen, changed) == 0
                              ? "was answered by the server (the new description)"
                              : "was answered from the cache");
  status = 0;
restore:
  if (set_description(writer, dn, old) != LDAP_SUCCESS) status = 1;
out:
  /* Unbinding detaches a handle; the cache is the program's and goes last. */
  if (ld1 != NULL) ldap_unbind(ld1);
  if (ld2 != NULL) ldap_unbind(ld2);
  if (writer != NULL) ldap_unbind(writer);
  ldap_memcache_destroy(cache);
  return status;
}
