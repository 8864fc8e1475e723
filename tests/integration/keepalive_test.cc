// TCP keepalive on the connections the library opens, and the bounded
// waits of setting a connection up: a TLS handshake or a SASL round with a
// server that accepts and then says nothing ends within the connect
// time-out instead of waiting as long as the server likes.

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "ldap.h"
#include "support/fake_server.h"
#include "support/handles.h"
#include "support/posix/child_report.h"

namespace {

using almanac_test::FakeConnection;
using almanac_test::FakeServer;
namespace msg = almanac_test::ldap;

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// A server that answers binds only, so that a connection can be opened.
void answer_binds(FakeConnection& c, const msg::MessageView& m) {
  if (m.op_tag == msg::kBindRequest) c.send(msg::bind_response(m.msgid, 0));
}

// A listening socket on loopback that nobody accepts from: the system
// completes the TCP handshake, then nothing ever comes back.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Keepalive, EveryConnectionCarriesTheConfiguredValues) {
  FakeServer fake(FakeServer::per_request(answer_binds));
  ASSERT_TRUE(fake.start()) << fake.error();

  // The system's values, as a fresh socket with keepalive on has them.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  const int system_idle = socket_option(probe, IPPROTO_TCP, TCP_KEEPIDLE);
  const int system_probes = socket_option(probe, IPPROTO_TCP, TCP_KEEPCNT);
  const int system_interval = socket_option(probe, IPPROTO_TCP, TCP_KEEPINTVL);
  close(probe);

  struct Case {
    int idle, probes, interval;
    bool on_defaults;  // set on the defaults (null handle) before ldap_init
  };
  const Case cases[] = {
      {0, 0, 0, false},    // keepalive on, the system's values kept
      {7, 3, 2, false},    // every value set
      {0, 5, 0, false},    // one value set, the others the system's
      {11, 4, 9, true},    // a new handle starts with the defaults' values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idle << "/" << c.probes << "/" << c.interval
                                    << (c.on_defaults ? " defaults" : ""));
    const int zero = 0;
    if (c.on_defaults) {
      ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_IDLE, &c.idle), LDAP_SUCCESS);
      ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_PROBES, &c.probes), LDAP_SUCCESS);
      ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_INTERVAL, &c.interval),
                LDAP_SUCCESS);
    }
    LDAP* ld = almanac_test::v3_handle(fake.port());
    if (c.on_defaults) {
      ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_IDLE, &zero);
      ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_PROBES, &zero);
      ldap_set_option(nullptr, LDAP_OPT_X_KEEPALIVE_INTERVAL, &zero);
    } else {
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &c.idle), LDAP_SUCCESS);
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &c.probes), LDAP_SUCCESS);
      ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &c.interval), LDAP_SUCCESS);
    }
    int got = -1;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, c.probes);
    ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);
    int fd = -1;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle != 0 ? c.idle : system_idle);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT),
              c.probes != 0 ? c.probes : system_probes);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
              c.interval != 0 ? c.interval : system_interval);
    almanac_test::finish_handle(ld);
  }
}

TEST(Keepalive, NegativeValuesAreRefused) {
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  const int negative = -1;
  for (int option : {LDAP_OPT_X_KEEPALIVE_IDLE, LDAP_OPT_X_KEEPALIVE_PROBES,
                     LDAP_OPT_X_KEEPALIVE_INTERVAL}) {
    EXPECT_EQ(ldap_set_option(ld, option, &negative), LDAP_OPT_ERROR) << option;
    EXPECT_EQ(ldap_set_option(ld, option, nullptr), LDAP_OPT_ERROR) << option;
    int got = -1;
    ASSERT_EQ(ldap_get_option(ld, option, &got), LDAP_SUCCESS);
    EXPECT_EQ(got, 0) << option;
  }
  almanac_test::finish_handle(ld);
}

// A vanished peer: in a network namespace of its own, a child process
// connects to a server that holds a search unanswered, then makes its
// loopback drop every packet (a "blackhole" queue). Keepalive must end the
// connection after about idle + probes x interval seconds. The child
// reports the code and the time; "skip: ..." when the namespace or the
// queue cannot be made.
std::string loss_noticed_in_namespace() {
  return almanac_test::report_from_child([] {
    std::ostringstream o;
    if (unshare(CLONE_NEWNET) != 0) {
      o << "skip: cannot make a network namespace";
    } else if (!almanac_test::bring_loopback_up()) {
      o << "skip: cannot bring the loopback up";
    } else {
      FakeServer fake(FakeServer::per_request(answer_binds));
      if (!fake.start()) {
        o << "skip: no server";
      } else {
        LDAP* ld = almanac_test::v3_handle(fake.port());
        const int idle = 1, probes = 2, interval = 1;
        ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &idle);
        ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &probes);
        ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &interval);
        int msgid = -1;
        if (ldap_simple_bind_s(ld, "", "") != LDAP_SUCCESS ||
            ldap_search_ext(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                            nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS) {
          o << "skip: no connection";
        } else {
          // Let the request be acknowledged before the packets stop.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          if (std::system("tc qdisc add dev lo root blackhole 2>/dev/null") != 0) {
            o << "skip: cannot drop packets (tc blackhole)";
          } else {
            const auto start = std::chrono::steady_clock::now();
            struct timeval tv = {30, 0};
            LDAPMessage* res = nullptr;
            const int rc = ldap_result(ld, msgid, 1, &tv, &res);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            ldap_msgfree(res);
            o << "result=" << rc << " error=" << ldap_get_lderrno(ld, nullptr, nullptr)
              << " ms=" << ms;
          }
        }
      }
    }
    return o.str();
  });
}

TEST(Keepalive, AVanishedPeerIsNoticedWithinIdlePlusProbesTimesInterval) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string out = loss_noticed_in_namespace();
  if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
  int result = 0, error = 0;
  long ms = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "result=%d error=%d ms=%ld", &result, &error, &ms), 3) << out;
  EXPECT_EQ(result, -1) << out;
  EXPECT_EQ(error, LDAP_SERVER_DOWN) << out;
  // 1 s idle + 2 probes x 1 s, with a little room for the timers.
  EXPECT_GE(ms, 2000) << out;
  EXPECT_LT(ms, 6000) << out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

#ifdef ALMANAC_HAVE_TLS
TEST(BoundedSetup, TlsHandshakeWithASilentServerEndsWithinTheConnectTimeOut) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  LDAP* ld = almanac_test::v3_handle(silent.port());
  const int timeout_ms = 800;
  ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout_ms);
  ldap_set_option(ld, LDAP_OPT_X_SECURE, LDAP_OPT_ON);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.7);
  EXPECT_LT(took, 3.0);
  almanac_test::finish_handle(ld);
}

#endif

#ifdef ALMANAC_HAVE_SASL
TEST(BoundedSetup, SaslRoundWithASilentServerEndsWithinTheConnectTimeOut) {
  // The server takes the request and never answers it.
  FakeServer fake(FakeServer::per_request([](FakeConnection&, const msg::MessageView&) {}));
  ASSERT_TRUE(fake.start()) << fake.error();
  LDAP* ld = almanac_test::v3_handle(fake.port());
  const int timeout_ms = 800;
  ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout_ms);
  const auto start = std::chrono::steady_clock::now();
  const int rc = ldap_sasl_interactive_bind_s(ld, nullptr, "CRAM-MD5", nullptr, nullptr,
                                              LDAP_SASL_QUIET, nullptr, nullptr);
  const double took = seconds_since(start);
  EXPECT_EQ(rc, LDAP_TIMEOUT);
  EXPECT_GE(took, 0.7);
  EXPECT_LT(took, 3.0);
  almanac_test::finish_handle(ld);
}
#endif

}  // namespace
