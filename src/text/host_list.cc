// Host lists: the space-separated "host[:port]" strings that name the
// servers of a handle, walked one host at a time. A bracketed name
// ("[::1]:636") may hold colons, so IPv6 literals can carry a port.
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ldap.h"

// The walk's state: a private copy of the list and a cursor into it.
struct ldap_x_hostlist_status {
  char* copy;
  char* cursor;
  int default_port;
};

namespace almanac {
namespace {

// Reads a decimal port the way atoi does, but without overflow: digits past
// the range of a port simply keep the value saturated, and a port outside
// 0..65535 is later refused by the connect step.
int parse_port(const char* text) {
  long value = 0;
  bool negative = false;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  while (*text >= '0' && *text <= '9') {
    if (value < 1000000) value = value * 10 + (*text - '0');
    ++text;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace
}  // namespace almanac

extern "C" int LDAP_CALL ldap_x_hostlist_next(char** hostp, int* portp, struct ldap_x_hostlist_status* status) {
  using namespace almanac;
  if (hostp == nullptr || portp == nullptr) return LDAP_PARAM_ERROR;
  *hostp = nullptr;
  if (status == nullptr || status->cursor == nullptr || *status->cursor == '\0') return LDAP_SUCCESS;

  char* token = status->cursor;
  bool bracketed = false;
  if (*token == '[') {
    bracketed = true;
    ++token;
  }
  char* space = std::strchr(token, ' ');
  size_t token_len;
  if (space != nullptr) {
    token_len = static_cast<size_t>(space - token);
    status->cursor = space + 1;
  } else {
    token_len = std::strlen(token);
    status->cursor = token + token_len;
  }

  // Work on a NUL-terminated copy of the token so the list copy is left
  // intact for the cursor.
  char* host = duplicate_bytes(token, token_len);
  if (host == nullptr) return LDAP_NO_MEMORY;
  char* colon_search = host;
  if (bracketed) {
    char* close = std::strchr(host, ']');
    if (close != nullptr) {
      *close = '\0';
      colon_search = close + 1;
    }
  }
  char* colon = std::strchr(colon_search, ':');
  if (colon != nullptr) {
    *colon = '\0';
    *portp = parse_port(colon + 1);
  } else {
    *portp = status->default_port;
  }
  *hostp = host;
  return LDAP_SUCCESS;
}

extern "C" int LDAP_CALL ldap_x_hostlist_first(const char* hostlist, int defport, char** hostp, int* portp,
                                              struct ldap_x_hostlist_status** statusp) {
  using namespace almanac;
  if (hostp == nullptr || portp == nullptr || statusp == nullptr) return LDAP_PARAM_ERROR;
  *hostp = nullptr;
  *statusp = nullptr;
  if (hostlist == nullptr || *hostlist == '\0') {
    *hostp = duplicate_string("127.0.0.1");
    if (*hostp == nullptr) return LDAP_NO_MEMORY;
    *portp = defport;
    return LDAP_SUCCESS;
  }
  auto* status = static_cast<ldap_x_hostlist_status*>(mem_calloc(1, sizeof(ldap_x_hostlist_status)));
  if (status == nullptr) return LDAP_NO_MEMORY;
  status->copy = duplicate_string(hostlist);
  if (status->copy == nullptr) {
    mem_free(status);
    return LDAP_NO_MEMORY;
  }
  status->cursor = status->copy;
  status->default_port = defport;
  *statusp = status;
  return ldap_x_hostlist_next(hostp, portp, status);
}

extern "C" void LDAP_CALL ldap_x_hostlist_statusfree(struct ldap_x_hostlist_status* status) {
  if (status == nullptr) return;
  almanac::mem_free(status->copy);
  almanac::mem_free(status);
}
