// Listener and command runner for the server launchers (launcher.h).
#include "support/launcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/slapd_fixture.h"

namespace almanac_test {

// Binding with the zeroed sin_port lets the kernel pick a free port, and getsockname reads back
// which one it chose. The backlog of 16 bounds how many connections the kernel completes and
// queues with nobody accepting them.
int silent_listener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int run_command(char** argv) {
  // Flushing every stdio buffer before fork keeps output that is still buffered from being written
  // twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    return 127;
  }
  int status = 0;
  // Any return other than the child's pid, such as -1 after a signal interrupts the wait, repeats
  // the wait.
  while (waitpid(pid, &status, 0) != pid) {
  }
  // A child killed by SIGKILL (9), for example, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char* launcher_source_dir(const char* program, int argc, char** argv, int* status) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    *status = 2;
    return nullptr;
  }
  const char* source = std::getenv("ALMANAC_SOURCE_DIR");
  if (source == nullptr) {
    std::fprintf(stderr, "%s: ALMANAC_SOURCE_DIR is not set\n", program);
    *status = 2;
    return nullptr;
  }
  std::string why;
  if (!slapd_available(&why)) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    *status = 1;
    return nullptr;
  }
  return source;
}

}  // namespace almanac_test
