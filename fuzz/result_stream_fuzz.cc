// Feeds arbitrary byte streams to ldap_result as a server's answer, through
// the extended I/O functions (no network). The first input byte chooses
// how the stream is cut into reads and how results are collected; the rest
// is what the "server" sends after a bind and a search-shaped request.
// Whatever the bytes, the library must return codes, never crash, and free
// everything at unbind.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ber/sockbuf.h"
#include "controls/control.h"
#include "core/handle.h"
#include "engine/request.h"
#include "ldap.h"

namespace {

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t piece;
};

Stream g_stream;

int LDAP_CALLBACK fake_connect(const char*, int, int, unsigned long, void*, void** socketargp) {
  *socketargp = &g_stream;
  return 7;
}

int LDAP_CALLBACK fake_close(int, void*) { return 0; }

int LDAP_CALLBACK fake_read(int, void* buf, int len, void* arg) {
  auto* s = static_cast<Stream*>(arg);
  if (s == nullptr) s = &g_stream;
  if (s->pos >= s->size) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = s->size - s->pos;
  if (n > s->piece) n = s->piece;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

int LDAP_CALLBACK fake_write(int, const void*, int len, void*) { return len; }

int LDAP_CALLBACK fake_poll(LDAP_X_PollFD fds[], int nfds, int, void*) {
  int ready = 0;
  for (int i = 0; i < nfds; ++i) {
    fds[i].lpoll_revents = 0;
    if (fds[i].lpoll_fd >= 0 && (fds[i].lpoll_events & LDAP_X_POLLIN) && g_stream.pos < g_stream.size) {
      fds[i].lpoll_revents = LDAP_X_POLLIN;
      ++ready;
    }
  }
  return ready;
}

int send_search_like(LDAP* ld) {
  int msgid = almanac::next_message_id(ld);
  BerElement* ber = nullptr;
  if (almanac::allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return -1;
  if (ber_printf(ber, "{it{s}", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), "dc=x") == -1 ||
      almanac::put_controls(ld, nullptr, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return -1;
  }
  return almanac::send_initial_request(ld, msgid, LDAP_REQ_SEARCH, "dc=x", ber);
}

// True while the connection is live and has bytes left to read, in the
// stream or in its read-ahead buffer (a lost connection is never read
// again).
bool more_to_read(LDAP* ld) {
  almanac::ServerConnection* c = ld->default_connection;
  if (c == nullptr || c->sockbuf == nullptr || c->status != almanac::CONNECTION_CONNECTED) return false;
  const BerElement& ra = c->sockbuf->read_ahead;
  return g_stream.pos < g_stream.size || (ra.buffer != nullptr && ra.end > ra.position);
}

void look_at(LDAP* ld, LDAPMessage* chain) {
  for (LDAPMessage* m = ldap_first_message(ld, chain); m != nullptr; m = ldap_next_message(ld, m)) {
    int type = ldap_msgtype(m);
    if (type == LDAP_RES_EXTENDED) {
      char* oid = nullptr;
      struct berval* value = nullptr;
      if (ldap_parse_extended_result(ld, m, &oid, &value, 0) == LDAP_SUCCESS) {
        ldap_memfree(oid);
        ber_bvfree(value);
      }
    } else if (type == LDAP_RES_BIND) {
      struct berval* creds = nullptr;
      if (ldap_parse_sasl_bind_result(ld, m, &creds, 0) == LDAP_SUCCESS) ber_bvfree(creds);
    }
  }
  int code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  char** refs = nullptr;
  LDAPControl** ctrls = nullptr;
  (void)ldap_parse_result(ld, chain, &code, &matched, &text, &refs, &ctrls, 0);
  ldap_memfree(matched);
  ldap_memfree(text);
  ldap_value_free(refs);
  ldap_controls_free(ctrls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  g_stream = Stream{data + 1, size - 1, 0, static_cast<size_t>((mode & 0x0f) + 1) * ((mode & 0x10) ? 64 : 1)};

  LDAP* ld = ldap_init("fuzz.invalid", 389);
  if (ld == nullptr) return 0;
  struct ldap_x_ext_io_fns io;
  std::memset(&io, 0, sizeof io);
  io.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  io.lextiof_connect = fake_connect;
  io.lextiof_close = fake_close;
  io.lextiof_read = fake_read;
  io.lextiof_write = fake_write;
  io.lextiof_poll = fake_poll;
  if (ldap_set_option(ld, LDAP_OPT_X_EXTIO_FUNCTIONS, &io) != 0) {
    ldap_unbind(ld);
    return 0;
  }
  int bind = ldap_simple_bind(ld, "cn=fuzz", "pw");
  int search = send_search_like(ld);
  int all = (mode & 0x20) ? 1 : 0;
  int target = (mode & 0x40) ? search : LDAP_RES_ANY;
  if (mode & 0x80) target = bind;
  struct timeval zero = {0, 0};
  // A zero time-out reads at most one message per call; keep calling until
  // the stream and the read-ahead buffer are used up and two calls in a row
  // found nothing more.
  int idle = 0;
  for (int round = 0; round < 100000 && idle < 2; ++round) {
    LDAPMessage* res = nullptr;
    int type = ldap_result(ld, target, all, &zero, &res);
    if (res != nullptr) look_at(ld, res);
    ldap_msgfree(res);
    if (type == -1 && target != LDAP_RES_ANY) {
      target = LDAP_RES_ANY;
    } else if (type == -1) {
      break;
    }
    idle = (type == 0 && !more_to_read(ld)) ? idle + 1 : 0;
  }
  if (search > 0) (void)ldap_abandon(ld, search);
  ldap_unbind(ld);
  return 0;
}
