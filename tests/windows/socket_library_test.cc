// The Windows socket layer: the socket library loaded by name on first use
// (every call failing softly with WSAENETDOWN while it cannot be loaded,
// and working once it can), Winsock's error numbers, select sets that hold
// sockets rather than bits, and polling nothing.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "ldap.h"
#include "platform/socket.h"
#include "platform/windows/winsock.h"

namespace {

namespace p = almanac::platform;

// Runs first in this program: the library has not been loaded yet.
TEST(SocketLibrary, MissingLibraryFailsSoftlyThenLoadsWhenAvailable) {
  p::reload_socket_library_for_testing("almanac-no-such-socket-library.dll");
  const unsigned char loopback[4] = {127, 0, 0, 1};
  p::SocketAddress* a = p::make_ipv4_address(loopback, 9);
  ASSERT_NE(a, nullptr);
  errno = 0;
  EXPECT_EQ(p::open_stream_socket(a), p::kInvalidSocket);
  EXPECT_EQ(errno, WSAENETDOWN);
  EXPECT_EQ(p::resolve_host("localhost", 389), nullptr);
  EXPECT_EQ(p::close_socket(4), -1);
  EXPECT_EQ(errno, WSAENETDOWN);

  // The library's own calls end in a connect error rather than a crash.
  LDAP* ld = ldap_init("127.0.0.1", 389);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
  ldap_unbind(ld);

  // The next call tries again, and finds the real library.
  p::reload_socket_library_for_testing("ws2_32.dll");
  p::SocketHandle s = p::open_stream_socket(a);
  ASSERT_NE(s, p::kInvalidSocket) << errno;
  EXPECT_EQ(p::set_nonblocking(s, true), 0);
  EXPECT_EQ(p::close_socket(s), 0);
  p::free_address_list(a);

  p::SocketAddress* numeric = p::resolve_numeric("::1", 389);
  ASSERT_NE(numeric, nullptr);
  int domain = 0, type = 0, protocol = -1;
  p::stream_socket_parameters(numeric, &domain, &type, &protocol);
  EXPECT_EQ(domain, AF_INET6);
  EXPECT_EQ(type, SOCK_STREAM);
  p::free_address_list(numeric);
  EXPECT_EQ(p::resolve_numeric("not-a-number", 389), nullptr);
  EXPECT_EQ(errno, WSAEHOSTUNREACH);
}

TEST(SocketLibrary, ErrorNumbersAreWinsocks) {
  EXPECT_EQ(p::error_number(p::NetError::kWouldBlock), 10035);
  EXPECT_EQ(p::error_number(p::NetError::kMessageTooLong), 10040);
  EXPECT_EQ(p::error_number(p::NetError::kNetworkDown), 10050);
  EXPECT_EQ(p::error_number(p::NetError::kTimedOut), 10060);
  EXPECT_EQ(p::error_number(p::NetError::kHostUnreachable), 10065);
  EXPECT_EQ(p::error_number(p::NetError::kInvalidArgument), EINVAL);
}

TEST(SocketLibrary, SelectSetsHoldEachSocketOnce) {
  fd_set set;
  p::descriptor_set_clear(&set);
  EXPECT_EQ(p::descriptor_set_size(), sizeof(fd_set));
  p::descriptor_set_add(&set, 1234);
  p::descriptor_set_add(&set, 1234);
  p::descriptor_set_add(&set, 8);
  EXPECT_EQ(set.fd_count, 2u);
  EXPECT_TRUE(p::descriptor_set_has(&set, 1234));
  EXPECT_TRUE(p::descriptor_set_has(&set, 8));
  EXPECT_FALSE(p::descriptor_set_has(&set, 9));
  for (int i = 0; i < FD_SETSIZE + 10; ++i) p::descriptor_set_add(&set, 100000 + i);
  EXPECT_EQ(set.fd_count, static_cast<u_int>(FD_SETSIZE));
}

TEST(SocketLibrary, PollingNothingWaitsOutTheTimeOut) {
  p::PollItem item{p::kInvalidSocket, p::kPollRead, 7};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p::poll_sockets(&item, 1, 50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(item.returned, 0);
}

TEST(SocketLibrary, ConnectingToAClosedPortFails) {
  p::SocketAddress* a = p::resolve_numeric("127.0.0.1", 1);
  ASSERT_NE(a, nullptr);
  p::SocketHandle s = p::open_stream_socket(a);
  ASSERT_NE(s, p::kInvalidSocket);
  EXPECT_EQ(p::connect_with_timeout(s, a, 5000), -1);
  EXPECT_EQ(errno, WSAECONNREFUSED);
  EXPECT_EQ(p::close_socket(s), 0);
  p::free_address_list(a);
}

}  // namespace
