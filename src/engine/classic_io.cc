// Classic I/O tables: an application's socket, connect, select, read,
// write and close functions, reached through adapters that present them
// as extended I/O functions, so the rest of the engine knows only one
// interface.
#include "engine/classic_io.h"

#include "core/error_state.h"
#include "core/memory.h"
#include "engine/io_status.h"

namespace almanac {
namespace {

using ClassicRead = LDAP_IOF_READ_CALLBACK;
using ClassicWrite = LDAP_IOF_WRITE_CALLBACK;
using ClassicSelect = LDAP_IOF_SELECT_CALLBACK;
using ClassicSocket = LDAP_IOF_SOCKET_CALLBACK;
using ClassicConnect = LDAP_IOF_CONNECT_CALLBACK;
using ClassicClose = LDAP_IOF_CLOSE_CALLBACK;
using ClassicSecure = LDAP_IOF_SSL_ENABLE_CALLBACK;

// The adapters' context: the handle as the session context, and one per
// connection with its socket as the socket argument.
struct ClassicIoContext {
  // Holds the socket for a per-connection context; the session context that install_classic_io
  // makes keeps -1 here.
  int64_t socket;
  // Lets adapters that receive only a context pointer reach the handle's classic_io table.
  LDAP* handle;
};

// The largest descriptor-set layout the select adapter keeps on its stack.
constexpr size_t kMaxSetBytes = 1024;

// Makes the socket with the application's socket function, or falls back to the built-in open when
// none is set. Only kClassicConnector uses it, and adapter_connect has already refused a secure
// request without secure_enable, so the call for secure mode always has a function. A socket that
// cannot be made secure is closed here, through the application's close when there is one, so the
// host-list walk gets kInvalidSocket and no open descriptor.
platform::SocketHandle classic_open(LDAP* ld, const platform::SocketAddress* a, bool secure, void*) {
  const ClassicIoTable* t = ld->classic_io;
  if (t->socket == nullptr) return kBuiltinConnector.open(ld, a, secure, nullptr);
  int domain = 0;
  int type = 0;
  int protocol = 0;
  platform::stream_socket_parameters(a, &domain, &type, &protocol);
  long s = reinterpret_cast<ClassicSocket>(t->socket)(domain, type, protocol);
  if (s < 0) {
    record_error(ld, LDAP_LOCAL_ERROR);
    return platform::kInvalidSocket;
  }
  if (secure && reinterpret_cast<ClassicSecure>(t->secure_enable)(s) < 0) {
    if (t->close != nullptr) {
      (void)reinterpret_cast<ClassicClose>(t->close)(s);
    } else {
      (void)platform::close_socket(s);
    }
    record_error(ld, LDAP_LOCAL_ERROR, nullptr, "failed to enable secure mode");
    return platform::kInvalidSocket;
  }
  return s;
}

// Any nonzero result of the application's connect becomes -1, because connect_to_host_list treats
// only 0 as connected.
int classic_connect(LDAP* ld, platform::SocketHandle s, const platform::SocketAddress* a, void*) {
  const ClassicIoTable* t = ld->classic_io;
  if (t->connect == nullptr) return kBuiltinConnector.connect(ld, s, a, nullptr);
  int length = 0;
  const void* raw = platform::raw_address(a, &length);
  return reinterpret_cast<ClassicConnect>(t->connect)(
             static_cast<long>(s), static_cast<struct sockaddr*>(const_cast<void*>(raw)), length) == 0
             ? 0
             : -1;
}

void classic_close(LDAP* ld, platform::SocketHandle s, void*) {
  const ClassicIoTable* t = ld->classic_io;
  if (t->close != nullptr) {
    (void)reinterpret_cast<ClassicClose>(t->close)(static_cast<long>(s));
  } else {
    (void)platform::close_socket(s);
  }
}

// The context is null because each step reads the table from ld->classic_io.
const HostConnector kClassicConnector = {classic_open, classic_connect, classic_close, nullptr};

// The time-out argument is ignored. A secure request without secure_enable fails before any socket
// is made, with an invalid-argument errno. The context allocated here carries the socket to the
// read, write and close adapters and is freed by adapter_close. If that allocation fails, the
// socket that was just connected is closed so it is not lost.
int LDAP_CALLBACK adapter_connect(const char* hostlist, int port, int, unsigned long options, void* sessionarg,
                                  void** socketargp) {
  auto* session = static_cast<ClassicIoContext*>(sessionarg);
  LDAP* ld = session->handle;
  bool secure = (options & LDAP_X_EXTIOF_OPT_SECURE) != 0;
  if (secure && ld->classic_io->secure_enable == nullptr) {
    set_io_errno(ld, platform::error_number(platform::NetError::kInvalidArgument));
    return -1;
  }
  int64_t s = connect_to_host_list(ld, hostlist, port, secure, kClassicConnector);
  if (s < 0) return -1;
  auto* ctx = static_cast<ClassicIoContext*>(mem_alloc(sizeof(ClassicIoContext)));
  if (ctx == nullptr) {
    classic_close(ld, s, nullptr);
    record_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  ctx->socket = s;
  ctx->handle = ld;
  *socketargp = ctx;
  return static_cast<int>(s);
}

// Closes through the application's close when the table has one, else through the platform, then
// frees the context. It returns the close's result and -1 for a null context.
int LDAP_CALLBACK adapter_close(int, void* socketarg) {
  auto* ctx = static_cast<ClassicIoContext*>(socketarg);
  if (ctx == nullptr) return -1;
  const ClassicIoTable* t = ctx->handle->classic_io;
  int rc = t != nullptr && t->close != nullptr ? reinterpret_cast<ClassicClose>(t->close)(ctx->socket)
                                               : platform::close_socket(ctx->socket);
  mem_free(ctx);
  return rc;
}

// The descriptor argument is unused; the socket comes from the context.
int LDAP_CALLBACK adapter_read(int, void* buf, int len, void* socketarg) {
  auto* ctx = static_cast<ClassicIoContext*>(socketarg);
  if (ctx == nullptr || ctx->handle->classic_io->read == nullptr) return -1;
  return reinterpret_cast<ClassicRead>(ctx->handle->classic_io->read)(ctx->socket, buf, len);
}

int LDAP_CALLBACK adapter_write(int, const void* buf, int len, void* socketarg) {
  auto* ctx = static_cast<ClassicIoContext*>(socketarg);
  if (ctx == nullptr || ctx->handle->classic_io->write == nullptr) return -1;
  return reinterpret_cast<ClassicWrite>(ctx->handle->classic_io->write)(ctx->socket, buf, len);
}

// Emulates the extended poll with the application's select. The descriptor sets live on the stack,
// so the platform's set layout must fit in kMaxSetBytes. Negative descriptors are skipped. A
// descriptor too large for a set fails the whole call. Their revents stay untouched, while every
// other entry's revents is zeroed and then set only when select reports readiness.
int LDAP_CALLBACK adapter_poll(LDAP_X_PollFD fds[], int nfds, int timeout_ms, void* sessionarg) {
  auto* session = static_cast<ClassicIoContext*>(sessionarg);
  LDAP* ld = session->handle;
  const size_t set_bytes = platform::descriptor_set_size();
  if (set_bytes > kMaxSetBytes || ld->classic_io->select == nullptr) {
    set_io_errno(ld, platform::error_number(platform::NetError::kInvalidArgument));
    return -1;
  }
  alignas(16) unsigned char read_set[kMaxSetBytes];
  alignas(16) unsigned char write_set[kMaxSetBytes];
  platform::descriptor_set_clear(read_set);
  platform::descriptor_set_clear(write_set);
  int largest = -1;
  for (int i = 0; i < nfds; ++i) {
    if (fds[i].lpoll_fd < 0) continue;
    if (fds[i].lpoll_fd >= platform::descriptor_set_capacity()) {
      // A select set cannot hold it: say so rather than poll without it.
      set_io_errno(ld, platform::error_number(platform::NetError::kInvalidArgument));
      return -1;
    }
    if (fds[i].lpoll_events & LDAP_X_POLLIN) platform::descriptor_set_add(read_set, fds[i].lpoll_fd);
    if (fds[i].lpoll_events & LDAP_X_POLLOUT) platform::descriptor_set_add(write_set, fds[i].lpoll_fd);
    fds[i].lpoll_revents = 0;
    if (fds[i].lpoll_fd > largest) largest = fds[i].lpoll_fd;
  }
  struct timeval tv;
  struct timeval* wait = nullptr;
  // A negative timeout leaves wait null, so select blocks. For example, 2500 ms becomes 2 s and
  // 500000 µs.
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    wait = &tv;
  }
  // The first argument is the largest descriptor plus one. If every entry was skipped, this is 0.
  // No exception set is passed, so only POLLIN and POLLOUT can be reported.
  int rc = reinterpret_cast<ClassicSelect>(ld->classic_io->select)(largest + 1, read_set, write_set, nullptr, wait);
  if (rc > 0) {
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].lpoll_fd < 0) continue;
      if (platform::descriptor_set_has(read_set, fds[i].lpoll_fd)) fds[i].lpoll_revents |= LDAP_X_POLLIN;
      if (platform::descriptor_set_has(write_set, fds[i].lpoll_fd)) fds[i].lpoll_revents |= LDAP_X_POLLOUT;
    }
  }
  return rc;
}

}  // namespace

// The session context is allocated before anything changes, so an allocation failure leaves the
// handle as it was. The table copy is allocated once and overwritten on later installs.
// free_classic_io_context must run before ext_io.context is replaced: it frees the previous
// session only while ext_io.connect still points at adapter_connect.
int install_classic_io(LDAP* ld, const ClassicIoTable& table) noexcept {
  auto* session = static_cast<ClassicIoContext*>(mem_alloc(sizeof(ClassicIoContext)));
  if (session == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  session->socket = -1;
  session->handle = ld;
  if (ld->classic_io == nullptr) {
    ld->classic_io = static_cast<ClassicIoTable*>(mem_calloc(1, sizeof(ClassicIoTable)));
    if (ld->classic_io == nullptr) {
      mem_free(session);
      return record_error(ld, LDAP_NO_MEMORY);
    }
  }
  // A table installed before leaves its session context behind.
  free_classic_io_context(ld);
  *ld->classic_io = table;
  ld->ext_io.size = LDAP_X_EXTIO_FNS_SIZE;
  ld->ext_io.connect = reinterpret_cast<AnyFunction>(adapter_connect);
  ld->ext_io.close = reinterpret_cast<AnyFunction>(adapter_close);
  ld->ext_io.read = reinterpret_cast<AnyFunction>(adapter_read);
  ld->ext_io.write = reinterpret_cast<AnyFunction>(adapter_write);
  ld->ext_io.poll = reinterpret_cast<AnyFunction>(adapter_poll);
  ld->ext_io.context = session;
  SockbufIoFunctions io = {};
  io.size = SOCKBUF_IO_FUNCTIONS_SIZE;
  io.read = adapter_read;
  io.write = adapter_write;
  io.argument = session;
  // The Sockbuf's gather-write is taken from whatever ext_io.gather_write already holds, since
  // this install does not set it.
  io.gather_write = reinterpret_cast<BERGatherWriteFunction>(ld->ext_io.gather_write);
  if (ber_sockbuf_set_option(ld->sockbuf, SOCKBUF_OPTION_IO_FUNCTIONS, &io) != 0) {
    return record_error(ld, LDAP_LOCAL_ERROR);
  }
  return LDAP_SUCCESS;
}

// ext_io.context belongs to the application unless the adapters are installed, so it is freed only
// in that case.
void free_classic_io_context(LDAP* ld) noexcept {
  if (ld->classic_io == nullptr) return;
  if (ld->ext_io.connect == reinterpret_cast<AnyFunction>(adapter_connect)) {
    mem_free(ld->ext_io.context);
    ld->ext_io.context = nullptr;
  }
}

}  // namespace almanac
