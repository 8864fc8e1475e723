// A loopback TCP proxy that damages the traffic between a client and a real
// server on purpose, for the network-fault tests: cut after K bytes in
// either direction (orderly or with a reset), stall, deliver the server's
// bytes in small pieces with pauses, duplicate or truncate a response.
//
//   almanac_test::FaultProxy proxy(slapd.port());
//   almanac_test::FaultPlan plan;
//   plan.cut_to_client_after = 100;        // the client sees 100 bytes, then EOF
//   proxy.set_plan(plan);
//   ASSERT_TRUE(proxy.start()) << proxy.error();
//   LDAP* ld = ldap_init("127.0.0.1", proxy.port());
//
// The plan is read when a connection is accepted, so a test may change it
// between connections. Each accepted connection runs on its own thread;
// the destructor ends them all.
//
// BlackholeListener is a port whose connection attempts never complete:
// its accept queue is full and never drained, so the kernel drops further
// handshakes and a connect waits until its own time-out.
#ifndef ALMANAC_TESTS_SUPPORT_FAULT_PROXY_H
#define ALMANAC_TESTS_SUPPORT_FAULT_PROXY_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ber_bytes.h"

namespace almanac_test {

struct FaultPlan {
  // Forward this many bytes in that direction, then end both sides of the
  // connection (-1: never).
  long cut_to_server_after = -1;
  long cut_to_client_after = -1;
  // Forward this many bytes to the client, then hold the connection open
  // and drop the rest of what the server sends (-1: never). A time-out in
  // the middle of a response.
  long stall_to_client_after = -1;
  // End connections with a reset instead of an orderly close.
  bool reset = false;
  // Accept the client but forward nothing either way; what the client
  // sends is read and dropped.
  bool stall = false;
  // Deliver the server's bytes in pieces of this size (0: as they come),
  // pausing between pieces.
  std::size_t piece = 0;
  int piece_delay_ms = 0;
  // Send every whole server message twice.
  bool duplicate_responses = false;
  // Deliver only the first half of the server's nth message (1-based),
  // then end the connection (0: never).
  int truncate_response = 0;
  // Invert the bits of the server's byte at this offset of the stream
  // (counting from 0; -1: never): damage that framing alone cannot see,
  // such as a flipped bit inside a security layer's frame.
  long corrupt_to_client_at = -1;
};

class FaultProxy {
 public:
  // Proxies to 127.0.0.1:upstream_port.
  explicit FaultProxy(int upstream_port, FaultPlan plan = FaultPlan());
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void set_plan(const FaultPlan& plan);
  bool start();
  void stop();
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "ldap://" + host(); }

  // Connections accepted, and bytes forwarded in each direction, so far.
  int connections() const { return accepted_.load(); }
  long bytes_to_server() const { return to_server_.load(); }
  long bytes_to_client() const { return to_client_.load(); }

 private:
  void accept_loop();
  void serve(int client_fd, FaultPlan plan);

  int upstream_port_;
  FaultPlan plan_;
  std::string error_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<long> to_server_{0};
  std::atomic<long> to_client_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;
  // False (with error()) when the accept queue could not be filled.
  bool start();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::string error_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_FAULT_PROXY_H
