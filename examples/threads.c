/*
 * threads.c: two threads sharing one handle.
 *
 *   threads URL BASE [SEARCHES]
 *   threads ldap://127.0.0.1:389 dc=example,dc=com 50
 *
 * Both threads search at the same time over the handle's one connection,
 * SEARCHES times each (default 20). The first searches the subtree of
 * BASE; the second a name that does not exist below it, which fails each
 * time with "No such object". Each thread then reads the handle's error
 * state: it is kept per thread, so each sees the outcome of its own last
 * operation, not the other thread's.
 *
 * Handles lock themselves with the library's built-in thread functions
 * (POSIX mutexes and a per-thread error record); nothing needs installing.
 *
 * Build: cc -std=c99 -pthread threads.c $(pkg-config --cflags --libs almanac)
 */
#define _POSIX_C_SOURCE 200809L
#include <ldap.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "example.h"

struct job {
  LDAP* ld;        /* shared by both threads */
  char base[512];  /* where this thread searches */
  int searches;    /* how many times */
  int successes;   /* results: searches that succeeded */
  int entries;     /* entries they found */
  int last_code;   /* the last search's result code */
  int error_state; /* the code in the error state at the end */
};

static void* work(void* arg) {
  struct job* job = arg;
  int i;
  for (i = 0; i < job->searches; i++) {
    LDAPMessage* res = NULL;
    job->last_code = ldap_search_ext_s(job->ld, job->base, LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                       NULL, 0, NULL, NULL, NULL, LDAP_NO_LIMIT, &res);
    if (job->last_code == LDAP_SUCCESS) {
      job->successes++;
      job->entries += ldap_count_entries(job->ld, res);
    }
    ldap_msgfree(res);
  }
  /* The error state of this thread only. */
  job->error_state = ldap_get_lderrno(job->ld, NULL, NULL);
  return NULL;
}

int main(int argc, char** argv) {
  LDAP* ld;
  struct job jobs[2];
  pthread_t threads[2];
  int i, searches = 20, status = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: %s URL BASE [SEARCHES]\n", argv[0]);
    return 2;
  }
  if (argc > 3) searches = atoi(argv[3]);
  ld = open_url(argv[1]);
  if (ld == NULL) return 1;

  for (i = 0; i < 2; i++) {
    jobs[i].ld = ld;
    jobs[i].searches = searches;
    jobs[i].successes = jobs[i].entries = 0;
    jobs[i].last_code = jobs[i].error_state = -1;
  }
  snprintf(jobs[0].base, sizeof jobs[0].base, "%s", argv[2]);
  snprintf(jobs[1].base, sizeof jobs[1].base, "cn=nobody-here,%s", argv[2]);

  for (i = 0; i < 2; i++) {
    if (pthread_create(&threads[i], NULL, work, &jobs[i]) != 0) {
      fprintf(stderr, "cannot start thread %d\n", i + 1);
      return 1;
    }
  }
  for (i = 0; i < 2; i++) pthread_join(threads[i], NULL);

  for (i = 0; i < 2; i++) {
    printf(
        "thread %d: %d searches of %s, %d succeeded, %d entries; its last result %s (%d), "
        "its error state %s (%d)\n",
        i + 1, jobs[i].searches, jobs[i].base, jobs[i].successes, jobs[i].entries,
        ldap_err2string(jobs[i].last_code), jobs[i].last_code, ldap_err2string(jobs[i].error_state),
        jobs[i].error_state);
    if (jobs[i].error_state != jobs[i].last_code) status = 1;
  }
  ldap_unbind(ld);
  return status;
}
