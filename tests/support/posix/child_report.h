// For tests that change what a process may not change in the test program
// itself (its network or mount namespaces, the loopback's queue): the
// work runs in a forked child and reports back as text through a pipe.
//
//   std::string out = almanac_test::report_from_child([] {
//     if (unshare(CLONE_NEWNET) != 0) return std::string("skip: no namespace");
//     if (!almanac_test::bring_loopback_up()) return std::string("skip: no loopback");
//     ...
//   });
#ifndef ALMANAC_TESTS_SUPPORT_POSIX_CHILD_REPORT_H
#define ALMANAC_TESTS_SUPPORT_POSIX_CHILD_REPORT_H

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace almanac_test {

// Runs body (returning the text to report) in a forked child, which then
// ends with _exit, and returns that text once the child is gone;
// "skip: no pipe" when no pipe can be made.
template <typename Body>
std::string report_from_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "skip: no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

// Brings the loopback interface up, as a new network namespace needs;
// false when that fails.
inline bool bring_loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr)) == 0;
  close(s);
  return up;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_POSIX_CHILD_REPORT_H
