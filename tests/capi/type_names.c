/* Every record an application fills or reads, declared by its documented
 * name, and the same record by its older struct name: a C99 program may
 * use either. Compiled with -pedantic -Werror, so a name that is missing,
 * or that names a different type than its struct, fails the build; the
 * tables then go through their options by the documented names. */
#include <lber.h>
#include <ldap.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Each documented name must be the very type of its struct: assigning a
 * pointer of one to the other needs no cast. */
#define SAME_TYPE(name, older)   \
  do {                           \
    name* documented_ = NULL;    \
    older* older_ = documented_; \
    documented_ = older_;        \
    (void)documented_;           \
  } while (0)

static int LDAP_CALLBACK poll_nothing(PollEntry fds[], int nfds, int timeout_ms, void* arg) {
  (void)fds, (void)nfds, (void)timeout_ms, (void)arg;
  return 0;
}

static int LDAP_CALLBACK flush_nothing(LDAP* ld, const char* dn, const char* filter) {
  (void)ld, (void)dn, (void)filter;
  return 0;
}

int main(void) {
  LDAP* ld;
  ExtendedIoFunctions ext, ext_back;
  ClassicIoFunctions classic;
  DnsFunctions dns, dns_back;
  LegacyCacheFunctions cache, cache_back;
  MemoryFunctions memory;
  ThreadFunctions threads;
  ExtraThreadFunctions extra;
  PollEntry entry;

  /* The records of the other families, by the names they are documented
   * under. */
  SAME_TYPE(LDAPMessage, struct ldapmsg);
  SAME_TYPE(BerElement, struct berelement);
  SAME_TYPE(Sockbuf, struct sockbuf);
  SAME_TYPE(SockbufIoFunctions, struct sockbuf_io_functions);
  SAME_TYPE(BerValue, struct berval);
  SAME_TYPE(LDAPControl, struct ldapcontrol);
  SAME_TYPE(LDAPMod, struct ldapmod);
  SAME_TYPE(MemoryFunctions, struct ldap_memalloc_fns);
  SAME_TYPE(ThreadFunctions, struct ldap_thread_fns);
  SAME_TYPE(ExtraThreadFunctions, struct ldap_extra_thread_fns);
  SAME_TYPE(ExtendedIoFunctions, struct ldap_x_ext_io_fns);
  SAME_TYPE(ClassicIoFunctions, struct ldap_io_fns);
  SAME_TYPE(DnsFunctions, struct ldap_dns_fns);
  SAME_TYPE(PollEntry, struct ldap_x_pollfd);
  SAME_TYPE(PollEntry, LDAP_X_PollFD);
  SAME_TYPE(LegacyCacheFunctions, struct ldap_cache_fns);
  SAME_TYPE(LDAPMemoryCache, struct LDAPMemoryCache);
  SAME_TYPE(LDAPUrlDescription, struct ldap_url_desc);
  SAME_TYPE(LDAPUrlDescription, LDAPURLDesc);
  SAME_TYPE(LDAPFilterDescription, struct ldap_filt_desc);
  SAME_TYPE(LDAPFilterDescription, LDAPFiltDesc);
  SAME_TYPE(LDAPFilterInfo, struct ldap_filt_info);
  SAME_TYPE(LDAPFilterInfo, LDAPFiltInfo);
  SAME_TYPE(LDAPSearchObject, struct ldap_searchobj);
  SAME_TYPE(FriendlyMapEntry, struct friendly);
  SAME_TYPE(SortKey, struct SortKey);
  SAME_TYPE(VirtualListRequest, struct VirtualListRequest);
  SAME_TYPE(UserStatus, struct UserStatus);
  SAME_TYPE(LDAPAPIInfo, struct ldapapiinfo);
  SAME_TYPE(LDAPAPIFeatureInfo, struct ldap_apifeature_info);
  SAME_TYPE(LDAPVersion, struct _LDAPVersion);

  /* The function tables, declared by their documented names, through the
   * options that install and return them. */
  ld = ldap_init("127.0.0.1", 389);
  CHECK(ld != NULL);
  if (ld == NULL) return 1;

  memset(&ext, 0, sizeof ext);
  ext.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  ext.lextiof_poll = poll_nothing;
  CHECK(ldap_set_option(ld, LDAP_OPT_X_EXTIO_FUNCTIONS, &ext) == 0);
  memset(&ext_back, 0, sizeof ext_back);
  ext_back.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  CHECK(ldap_get_option(ld, LDAP_OPT_X_EXTIO_FUNCTIONS, &ext_back) == 0);
  CHECK(ext_back.lextiof_poll == poll_nothing);

  memset(&dns, 0, sizeof dns);
  dns.lddnsfn_bufsize = 512;
  CHECK(ldap_set_option(ld, LDAP_OPT_X_DNS_FUNCTIONS, &dns) == 0);
  memset(&dns_back, 0xff, sizeof dns_back);
  CHECK(ldap_get_option(ld, LDAP_OPT_X_DNS_FUNCTIONS, &dns_back) == 0);
  CHECK(dns_back.lddnsfn_bufsize == 512 && dns_back.lddnsfn_gethostbyname == NULL);

  memset(&cache, 0, sizeof cache);
  cache.lcf_flush = flush_nothing;
  CHECK(ldap_set_option(ld, LDAP_OPT_X_CACHE_FUNCTIONS, &cache) == 0);
  memset(&cache_back, 0, sizeof cache_back);
  CHECK(ldap_get_option(ld, LDAP_OPT_X_CACHE_FUNCTIONS, &cache_back) == 0);
  CHECK(cache_back.lcf_flush == flush_nothing);

  memset(&classic, 0xff, sizeof classic);
  CHECK(ldap_get_option(ld, LDAP_OPT_X_IO_FUNCTIONS, &classic) == 0);
  CHECK(classic.liof_read == NULL && classic.liof_ssl_enable == NULL);

  CHECK(ldap_get_option(ld, LDAP_OPT_X_THREAD_FUNCTIONS, &threads) == 0);
  CHECK(threads.ltf_mutex_lock != NULL);
  CHECK(ldap_get_option(ld, LDAP_OPT_X_EXTRA_THREAD_FUNCTIONS, &extra) == 0);
  CHECK(ldap_get_option(NULL, LDAP_OPT_X_MEMALLOC_FUNCTIONS, &memory) == 0);

  entry.lpoll_fd = -1;
  entry.lpoll_socketarg = NULL;
  entry.lpoll_events = LDAP_X_POLLIN;
  entry.lpoll_revents = 0;
  CHECK(poll_nothing(&entry, 1, 0, NULL) == 0);

  ldap_unbind(ld);
  if (failures == 0) printf("type names C API: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
