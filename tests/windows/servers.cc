// Starts the servers the Windows integration run talks to, then runs a
// command with their addresses in its environment and returns its exit
// status. Programs under Wine cannot start a Linux slapd themselves, so
// this Linux program does it for them (usage: windows_servers COMMAND...):
//   ALMANAC_WIN_A_PORT    slapd with 10,000 people and a referral object
//                         ou=remote pointing at server B's people
//   ALMANAC_WIN_A_IPV6    1 when server A also listens on [::1]
//   ALMANAC_WIN_B_PORT    slapd with 50 people
//   ALMANAC_WIN_SILENT_PORT  a listener that accepts and never answers
//   ALMANAC_WIN_CLOSED_PORT  a port nothing listens on
//   ALMANAC_WIN_BASE, ALMANAC_WIN_ADMIN_DN, ALMANAC_WIN_ADMIN_PASSWORD
// Everything listens on loopback only; the servers stop when the command
// ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/slapd_fixture.h"

namespace {

constexpr long kPeopleA = 10000;
constexpr long kPeopleB = 50;

// A listening socket that is never accepted from: connections complete
// (the kernel queues them) but no answer ever comes.
int silent_listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

void put(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!almanac_test::slapd_available(&why)) {
    std::fprintf(stderr, "windows_servers: %s\n", why.c_str());
    return 1;
  }
  almanac_test::SlapdOptions ob;
  ob.people.count = kPeopleB;
  almanac_test::SlapdServer b(ob);
  almanac_test::SlapdOptions oa;
  oa.people.count = kPeopleA;
  oa.ldif =
      almanac_test::referral_ldif("ou=remote," + oa.suffix, b.url() + "/ou=people," + ob.suffix);
  almanac_test::SlapdServer a(oa);
  if (!b.start() || !a.start()) {
    std::fprintf(stderr, "windows_servers: slapd did not start: %s%s\n", b.error().c_str(),
                 a.error().c_str());
    return 1;
  }
  int silent_port = 0;
  int silent = silent_listener(&silent_port);
  if (silent < 0) {
    std::perror("windows_servers: listener");
    return 1;
  }
  put("ALMANAC_WIN_A_PORT", std::to_string(a.port()));
  put("ALMANAC_WIN_A_IPV6", a.has_ipv6() ? "1" : "0");
  put("ALMANAC_WIN_B_PORT", std::to_string(b.port()));
  put("ALMANAC_WIN_SILENT_PORT", std::to_string(silent_port));
  put("ALMANAC_WIN_CLOSED_PORT", std::to_string(almanac_test::free_port()));
  put("ALMANAC_WIN_BASE", a.base_dn());
  put("ALMANAC_WIN_ADMIN_DN", a.admin_dn());
  put("ALMANAC_WIN_ADMIN_PASSWORD", a.admin_password());
  std::fflush(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    std::perror("windows_servers: exec");
    _exit(127);
  }
  int status = 0;
  int rc = 1;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(silent);
  return rc;
}
