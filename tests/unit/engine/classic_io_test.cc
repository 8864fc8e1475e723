// Classic I/O tables: an application's own socket, connect, select, read,
// write and close carry a whole exchange, and a secure connection without
// a secure-enable function is refused.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/handle.h"
#include "engine/classic_io.h"
#include "ldap.h"
#include "support/fake_server.h"

namespace {

// Each callback below bumps its own counter. The counters are never reset, so they add up across
// every test that uses these callbacks. The exact counts of 1 checked below hold only if no
// earlier test in the process drove the callbacks.
std::atomic<int> g_sockets{0}, g_connects{0}, g_selects{0}, g_reads{0}, g_writes{0}, g_closes{0};

long LDAP_CALLBACK my_socket(int domain, int type, int protocol) {
  ++g_sockets;
  return socket(domain, type, protocol);
}
int LDAP_CALLBACK my_connect(long s, struct sockaddr* name, int len) {
  ++g_connects;
  return connect(static_cast<int>(s), name, static_cast<socklen_t>(len));
}
int LDAP_CALLBACK my_select(int n, void* r, void* w, void* e, struct timeval* tv) {
  ++g_selects;
  return select(n, static_cast<fd_set*>(r), static_cast<fd_set*>(w), static_cast<fd_set*>(e), tv);
}
int LDAP_CALLBACK my_read(long s, void* buf, int len) {
  ++g_reads;
  return static_cast<int>(read(static_cast<int>(s), buf, static_cast<size_t>(len)));
}
int LDAP_CALLBACK my_write(long s, const void* buf, int len) {
  ++g_writes;
  // MSG_NOSIGNAL makes a write to a peer that has closed fail with an error code instead of
  // raising SIGPIPE, which would end the whole test process.
  return static_cast<int>(send(static_cast<int>(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}
int LDAP_CALLBACK my_close(long s) {
  ++g_closes;
  return close(static_cast<int>(s));
}

// Value-initialising the table leaves every slot that is not assigned below, including any
// secure-enable slot, at zero. SecureConnectionNeedsSecureEnable relies on that.
almanac::ClassicIoTable table() {
  almanac::ClassicIoTable t = {};
  t.read = reinterpret_cast<almanac::AnyFunction>(my_read);
  t.write = reinterpret_cast<almanac::AnyFunction>(my_write);
  t.select = reinterpret_cast<almanac::AnyFunction>(my_select);
  t.socket = reinterpret_cast<almanac::AnyFunction>(my_socket);
  t.connect = reinterpret_cast<almanac::AnyFunction>(my_connect);
  t.close = reinterpret_cast<almanac::AnyFunction>(my_close);
  return t;
}

TEST(ClassicIo, CarriesAWholeExchange) {
  almanac_test::FakeServer fake;
  ASSERT_TRUE(fake.start());
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  // The table goes in before the bind, because the bind is what opens the connection. That is why
  // socket and connect are each counted once afterwards.
  ASSERT_EQ(almanac::install_classic_io(ld, table()), LDAP_SUCCESS);
  ASSERT_EQ(ldap_simple_bind_s(ld, "cn=a", "b"), LDAP_SUCCESS);
  EXPECT_EQ(g_sockets.load(), 1);
  EXPECT_EQ(g_connects.load(), 1);
  EXPECT_GE(g_selects.load(), 1);
  EXPECT_GE(g_reads.load(), 1);
  EXPECT_GE(g_writes.load(), 1);
  // Unbind sends its request and then closes the socket through my_close, exactly once.
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  EXPECT_EQ(g_closes.load(), 1);
  // The fake server may read the requests after the client has returned, so the test waits for
  // both the bind and the unbind to arrive before looking at the last one.
  ASSERT_TRUE(fake.wait_for_requests(2));
  EXPECT_EQ(fake.requests().back().op_tag, almanac_test::ldap::kUnbindRequest);
}

TEST(ClassicIo, SecureConnectionNeedsSecureEnable) {
  almanac_test::FakeServer fake;
  ASSERT_TRUE(fake.start());
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  ASSERT_EQ(almanac::install_classic_io(ld, table()), LDAP_SUCCESS);
  // With a secure connection asked for and no secure-enable function in the table, the bind must
  // fail before anything connects. The connections count of zero checks that.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL, LDAP_OPT_ON), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  EXPECT_EQ(fake.connections(), 0);
  // Installing a second table replaces the first cleanly.
  ASSERT_EQ(almanac::install_classic_io(ld, table()), LDAP_SUCCESS);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

TEST(BuiltinIo, SecureConnectionToAClearServerIsAConnectError) {
  // The built-in path now makes secure connections itself: the server
  // here does not speak TLS, so the handshake fails and no LDAP request
  // ever goes out in the clear.
  almanac_test::FakeServer fake;
  ASSERT_TRUE(fake.start());
  LDAP* ld = ldap_init("127.0.0.1", fake.port());
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL, LDAP_OPT_ON), 0);
  // This bounds the connect, so a handshake the plain server never answers cannot stall the test.
  int timeout = 2000;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_CONNECT_TIMEOUT, &timeout), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_CONNECT_ERROR);
  // Each request the server saw is checked, because a failed handshake must stop the exchange
  // before any bind is written.
  for (const auto& m : fake.requests()) {
    EXPECT_NE(m.op_tag, LDAP_REQ_BIND) << "a bind went out in the clear";
  }
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

}  // namespace
