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
  // The wait runs on a snapshot of the record, without LOCK_IO_STATUS, so
  // that another thread sending a request (which adds read interest) is not
  // held up for as long as this thread waits.
  constexpr int32_t kLocal = 16;
  LDAP_X_PollFD local_entries[kLocal];
  platform::PollItem local_items[kLocal];
  LDAP_X_PollFD* snapshot = local_entries;
  platform::PollItem* items = local_items;
  void* heap = nullptr;
  int32_t count;
  {
    HandleLock guard(ld, LOCK_IO_STATUS);
    IoStatus* st = ld->io_status;
    if (st == nullptr || st->interest_count < 1) return 0;
    count = st->capacity;
    if (count > kLocal) {
      heap = mem_alloc((sizeof(LDAP_X_PollFD) + sizeof(platform::PollItem)) * count);
      if (heap == nullptr) {
        set_io_errno(ld, platform::error_number(platform::NetError::kInvalidArgument));
        return -1;
      }
      items = static_cast<platform::PollItem*>(heap);
      snapshot = reinterpret_cast<LDAP_X_PollFD*>(items + count);
    }
    for (int32_t i = 0; i < count; ++i) {
      snapshot[i] = st->entries[i];
      snapshot[i].lpoll_revents = 0;
    }
  }

  MemBlock owner(heap);
  int rc;
  if (ld->ext_io.poll != nullptr) {
    auto poll = reinterpret_cast<ExtPoll>(ld->ext_io.poll);
    rc = poll(snapshot, count, timeout_ms, ld->ext_io.context);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      items[i].socket = snapshot[i].lpoll_fd;
      items[i].requested = (snapshot[i].lpoll_events & LDAP_X_POLLIN) ? platform::kPollRead : 0;
      items[i].returned = 0;
    }
    rc = platform::poll_sockets(items, static_cast<size_t>(count), timeout_ms);
    for (int32_t i = 0; i < count; ++i) {
      short r = 0;
      if (rc > 0) {
        if (items[i].returned & platform::kPollRead) r |= LDAP_X_POLLIN;
        if (items[i].returned & platform::kPollError) r |= LDAP_X_POLLERR;
      }
      snapshot[i].lpoll_revents = r;
    }
  }

  // Copy the outcome back to the entries that still name the same
  // connection; one that changed meanwhile is simply not ready this round.
  HandleLock guard(ld, LOCK_IO_STATUS);
  IoStatus* st = ld->io_status;
  if (st == nullptr) return rc;
  for (int32_t i = 0; i < st->capacity; ++i) {
    LDAP_X_PollFD* e = &st->entries[i];
    bool same = i < count && e->lpoll_fd == snapshot[i].lpoll_fd && e->lpoll_socketarg == snapshot[i].lpoll_socketarg;
    e->lpoll_revents = same && rc > 0 ? snapshot[i].lpoll_revents : 0;
  }
  return rc;
}

void free_io_status(LDAP* ld) noexcept {
  if (ld->io_status == nullptr) return;
  mem_free(ld->io_status->entries);
  mem_free(ld->io_status);
  ld->io_status = nullptr;
}

}  // namespace almanac
