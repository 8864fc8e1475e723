// The polling record of a handle and the handle's error number. The record
// is one array of poll entries, one per connection with read interest; the
// built-in poll hands it to the platform's poll(), which has no descriptor
// ceiling, and an application's extended poll function gets it as it is.
#include "engine/io_status.h"

#include "core/error_state.h"
#include "core/locks.h"
#include "core/memory.h"
#include "platform/socket.h"

namespace almanac {
namespace {

using ExtPoll = LDAP_X_EXTIOF_POLL_CALLBACK;

// Creates the record on first use. REQUIRES: LOCK_IO_STATUS held.
IoStatus* ensure_status(LDAP* ld) {
  if (ld->io_status == nullptr) {
    ld->io_status = static_cast<IoStatus*>(mem_calloc(1, sizeof(IoStatus)));
  }
  return ld->io_status;
}

LDAP_X_PollFD* find_entry(IoStatus* st, const ServerConnection* c) {
  for (int32_t i = 0; i < st->capacity; ++i) {
    LDAP_X_PollFD* e = &st->entries[i];
    if (e->lpoll_fd >= 0 && e->lpoll_fd == static_cast<int>(c->descriptor) &&
        e->lpoll_socketarg == c->socket_argument) {
      return e;
    }
  }
  return nullptr;
}

}  // namespace

int get_io_errno(LDAP* ld) noexcept {
  if (ld != nullptr && ld->thread_fns.ltf_get_errno != nullptr) return ld->thread_fns.ltf_get_errno();
  return platform::last_error();
}

void set_io_errno(LDAP* ld, int value) noexcept {
  if (ld != nullptr && ld->thread_fns.ltf_set_errno != nullptr) {
    ld->thread_fns.ltf_set_errno(value);
  } else {
    platform::set_last_error(value);
  }
}

int add_read_interest(LDAP* ld, ServerConnection* c) noexcept {
  HandleLock guard(ld, LOCK_IO_STATUS);
  IoStatus* st = ensure_status(ld);
  if (st == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
  LDAP_X_PollFD* e = find_entry(st, c);
  if (e != nullptr) {
    if ((e->lpoll_events & LDAP_X_POLLIN) == 0) {
      e->lpoll_events |= LDAP_X_POLLIN;
      ++st->interest_count;
    }
    return 0;
  }
  for (int32_t i = 0; i < st->capacity && e == nullptr; ++i) {
    if (st->entries[i].lpoll_fd < 0) e = &st->entries[i];
  }
  if (e == nullptr) {
    // Grow geometrically so that many connections cost linear time.
    int32_t capacity = st->capacity == 0 ? 5 : st->capacity * 2;
    auto* entries = static_cast<LDAP_X_PollFD*>(mem_realloc(st->entries, sizeof(LDAP_X_PollFD) * capacity));
    if (entries == nullptr) return record_error(ld, LDAP_NO_MEMORY), -1;
    st->entries = entries;
    void* scratch = mem_realloc(st->scratch, sizeof(platform::PollItem) * capacity);
    if (scratch == nullptr) {
      // The grown entry array stays; only its new part is unused.
      for (int32_t i = st->capacity; i < capacity; ++i) entries[i].lpoll_fd = -1;
      return record_error(ld, LDAP_NO_MEMORY), -1;
    }
    st->scratch = scratch;
    for (int32_t i = st->capacity; i < capacity; ++i) {
      entries[i].lpoll_fd = -1;
      entries[i].lpoll_socketarg = nullptr;
      entries[i].lpoll_events = 0;
      entries[i].lpoll_revents = 0;
    }
    e = &entries[st->capacity];
    st->capacity = capacity;
  }
  e->lpoll_fd = static_cast<int>(c->descriptor);
  e->lpoll_socketarg = c->socket_argument;
  e->lpoll_events = LDAP_X_POLLIN;
  e->lpoll_revents = 0;
  ++st->interest_count;
  return 0;
}

void remove_interest(LDAP* ld, ServerConnection* c) noexcept {
  HandleLock guard(ld, LOCK_IO_STATUS);
  IoStatus* st = ld->io_status;
  if (st == nullptr) return;
  LDAP_X_PollFD* e = find_entry(st, c);
  if (e == nullptr) return;
  if (e->lpoll_events & LDAP_X_POLLIN) {
    e->lpoll_events &= ~LDAP_X_POLLIN;
    --st->interest_count;
  }
  if (e->lpoll_events == 0) {
    e->lpoll_fd = -1;
    e->lpoll_socketarg = nullptr;
    e->lpoll_revents = 0;
  }
}

bool is_readable(LDAP* ld, ServerConnection* c) noexcept {
  HandleLock guard(ld, LOCK_IO_STATUS);
  IoStatus* st = ld->io_status;
  if (st == nullptr) return false;
  LDAP_X_PollFD* e = find_entry(st, c);
  // Error and hang-up count as readable: the read then reports them.
  return e != nullptr && (e->lpoll_revents & ~LDAP_X_POLLOUT) != 0;
}

int poll_connections(LDAP* ld, int timeout_ms) noexcept {
  HandleLock guard(ld, LOCK_IO_STATUS);
  IoStatus* st = ld->io_status;
  if (st == nullptr || st->interest_count < 1) return 0;
  if (ld->ext_io.poll != nullptr) {
    auto poll = reinterpret_cast<ExtPoll>(ld->ext_io.poll);
    return poll(st->entries, st->capacity, timeout_ms, ld->ext_io.context);
  }
  auto* items = static_cast<platform::PollItem*>(st->scratch);
  for (int32_t i = 0; i < st->capacity; ++i) {
    items[i].socket = st->entries[i].lpoll_fd;
    items[i].requested = (st->entries[i].lpoll_events & LDAP_X_POLLIN) ? platform::kPollRead : 0;
    items[i].returned = 0;
  }
  int rc = platform::poll_sockets(items, static_cast<size_t>(st->capacity), timeout_ms);
  for (int32_t i = 0; i < st->capacity; ++i) {
    short r = 0;
    if (rc > 0) {
      if (items[i].returned & platform::kPollRead) r |= LDAP_X_POLLIN;
      if (items[i].returned & platform::kPollError) r |= LDAP_X_POLLERR;
    }
    st->entries[i].lpoll_revents = r;
  }
  return rc;
}

void free_io_status(LDAP* ld) noexcept {
  if (ld->io_status == nullptr) return;
  mem_free(ld->io_status->entries);
  mem_free(ld->io_status->scratch);
  mem_free(ld->io_status);
  ld->io_status = nullptr;
}

}  // namespace almanac
