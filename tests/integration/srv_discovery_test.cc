// DNS SRV discovery against a real resolver: dnsmasq on the loopback of a
// private network namespace, with /etc/resolv.conf replaced by a bind
// mount inside a private mount namespace, so that the machine's own
// settings never change. The namespaces belong to a child process; it
// reports what it saw through a pipe and the test checks it here.
// Needs root (or the right to make namespaces) and dnsmasq; skipped
// otherwise.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ldap.h"
#include "support/posix/child_report.h"

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Runs body in a child inside new mount and network namespaces where
// /etc/resolv.conf names 127.0.0.1 and the loopback is up. What body
// writes to its stream comes back as the result; "skip: ..." when the
// namespaces cannot be made.
template <typename Body>
std::string in_private_resolver(Body body) {
  char dir_template[] = "/tmp/almanac-srv-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return "skip: no temporary directory";
  const std::string resolv = std::string(dir) + "/resolv.conf";
  if (FILE* f = std::fopen(resolv.c_str(), "w")) {
    std::fputs("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", f);
    std::fclose(f);
  }
  std::string result = almanac_test::report_from_child([&] {
    std::string out;
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      out = "skip: cannot make namespaces";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      out = "skip: cannot replace resolv.conf";
    } else if (!almanac_test::bring_loopback_up()) {
      out = "skip: cannot bring the loopback up";
    } else {
      std::ostringstream stream;
      body(stream, dir);
      out = stream.str();
    }
    return out;
  });
  unlink(resolv.c_str());
  rmdir(dir);
  return result;
}

// Starts dnsmasq on 127.0.0.1:53 answering for example.com only.
pid_t start_dnsmasq(const std::string& dir) {
  const std::string pid_file = "--pid-file=" + dir + "/dnsmasq.pid";
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(kDnsmasq, kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
          "--no-hosts", "--user=root", "--listen-address=127.0.0.1", "--bind-interfaces",
          "--port=53", pid_file.c_str(), "--local=/example.com/", "--local=/example.org/",
          "--srv-host=_ldap._tcp.example.com,a.example.com,389,1,10",
          "--srv-host=_ldap._tcp.example.com,b.example.com,3389,1,90",
          "--srv-host=_ldap._tcp.example.com,c.example.com,636,0,0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::string lookup(const char* domain, int* rc) {
  char* list = nullptr;
  *rc = ldap_x_domain2hostlist(domain, &list);
  std::string s = list != nullptr ? list : "";
  ldap_memfree(list);
  return s;
}

std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

class SrvDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  }
};

TEST_F(SrvDiscovery, RecordsComeInPriorityAndWeightOrder) {
  const std::string out = in_private_resolver([](std::ostream& o, const std::string& dir) {
    const pid_t dns = start_dnsmasq(dir);
    int rc = -1;
    std::string list;
    for (int i = 0; i < 100; ++i) {
      list = lookup("example.com", &rc);
      if (rc == LDAP_SUCCESS) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    o << "first=" << list << "\nfirst_rc=" << rc << "\n";
    int b_first = 0;
    int draws = 0;
    bool order_kept = true;
    for (; draws < 300; ++draws) {
      std::string l = lookup("example.com", &rc);
      if (rc != LDAP_SUCCESS) break;
      if (l.rfind("c.example.com:636 ", 0) != 0) order_kept = false;
      if (l == "c.example.com:636 b.example.com:3389 a.example.com:389") ++b_first;
    }
    o << "draws=" << draws << "\nb_first=" << b_first << "\norder_kept=" << order_kept << "\n";
    lookup("example.org", &rc);
    o << "none_rc=" << rc << "\n";
    lookup("nothing.example.com", &rc);
    o << "nxdomain_rc=" << rc << "\n";
    // The URL form: ldap_initialize finds the servers itself.
    LDAP* ld = nullptr;
    rc = ldap_initialize(&ld, "ldap:///dc=example,dc=com");
    char* host = nullptr;
    if (ld != nullptr) ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host);
    o << "url_rc=" << rc << "\nurl_hosts=" << (host != nullptr ? host : "") << "\n";
    ldap_memfree(host);
    if (ld != nullptr) ldap_unbind(ld);
    ld = nullptr;
    o << "url_none_rc=" << ldap_initialize(&ld, "ldap:///dc=example,dc=org") << "\n";
    if (ld != nullptr) ldap_unbind(ld);
    kill(dns, SIGTERM);
    waitpid(dns, nullptr, 0);
  });
  if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
  auto m = lines_of(out);
  ASSERT_EQ(m["first_rc"], "0") << out;
  EXPECT_EQ(m["first"].rfind("c.example.com:636 ", 0), 0u) << out;
  EXPECT_EQ(m["draws"], "300") << out;
  EXPECT_EQ(m["order_kept"], "1") << out;
  // b holds 90 of 101 draws of the weighted pick.
  const int b_first = std::atoi(m["b_first"].c_str());
  EXPECT_GT(b_first, 240) << out;
  EXPECT_LT(b_first, 295) << out;
  EXPECT_EQ(m["none_rc"], std::to_string(LDAP_UNAVAILABLE)) << out;
  EXPECT_EQ(m["nxdomain_rc"], std::to_string(LDAP_UNAVAILABLE)) << out;
  EXPECT_EQ(m["url_rc"], "0") << out;
  EXPECT_EQ(m["url_hosts"].rfind("c.example.com:636 ", 0), 0u) << out;
  EXPECT_NE(m["url_hosts"].find("a.example.com:389"), std::string::npos) << out;
  EXPECT_EQ(m["url_none_rc"], std::to_string(LDAP_UNAVAILABLE)) << out;
}

TEST_F(SrvDiscovery, ASilentResolverGivesConnectErrorWithinTheTimeOut) {
  const std::string out = in_private_resolver([](std::ostream& o, const std::string&) {
    // A DNS port that takes questions and never answers.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      o << "skip: cannot bind the DNS port";
      return;
    }
    const int timeout_ms = 1000;
    ldap_set_option(nullptr, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    int rc = -1;
    lookup("example.com", &rc);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    o << "rc=" << rc << "\nms=" << ms << "\n";
    close(s);
  });
  if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
  auto m = lines_of(out);
  EXPECT_EQ(m["rc"], std::to_string(LDAP_CONNECT_ERROR)) << out;
  const int ms = std::atoi(m["ms"].c_str());
  EXPECT_GE(ms, 900) << out;
  EXPECT_LT(ms, 3000) << out;
}

}  // namespace
