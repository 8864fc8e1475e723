// A scripted, in-process LDAP server for the faults a real server will not
// produce on demand: unsolicited notices, responses split at every byte,
// answers for IDs never asked, connections closed mid-message or reset,
// servers that never answer.
//
// The server listens on 127.0.0.1 at a free port and runs each accepted
// connection on its own thread through a script. Requests are framed by the
// server itself (tag 0x30, definite length) and recorded, so a test can
// check the exact bytes the client sent. Responses are raw bytes, usually
// built with ber_bytes.h, never with the library's own codec.
//
//   almanac_test::FakeServer fake(almanac_test::FakeServer::per_request(
//       [](almanac_test::FakeConnection& c, const almanac_test::ldap::MessageView& m) {
//         if (m.op_tag == almanac_test::ldap::kBindRequest)
//           c.send_split(almanac_test::ldap::bind_response(m.msgid, 0), 1);
//       }));
//   ASSERT_TRUE(fake.start()) << fake.error();
//   LDAP* ld = ldap_init("127.0.0.1", fake.port());
//   ...
//   EXPECT_EQ(fake.requests()[0].op_tag, almanac_test::ldap::kBindRequest);
//
// Scripts run on server threads: they may use EXPECT_* (gtest is
// thread-safe) but should hand results to the test through the recorded
// requests or their own synchronised state. The destructor stops the
// server: blocked reads return false, open connections are shut down and
// every thread is joined.
#ifndef ALMANAC_TESTS_SUPPORT_FAKE_SERVER_H
#define ALMANAC_TESTS_SUPPORT_FAKE_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ber_bytes.h"

namespace almanac_test {

class FakeServer;

// One accepted connection, as a script sees it. All calls return false once
// the connection is closed, broken, or the server is stopping.
class FakeConnection {
 public:
  // Reads the next whole LDAP message, records it and returns it parsed
  // (raw bytes in *raw when given). False on end of stream, a framing error
  // (a first octet other than 0x30 or a bad length), time-out or stop.
  bool read(ldap::MessageView* m, Bytes* raw = nullptr, double timeout_seconds = 30.0);
  // Sends bytes whole.
  bool send(const Bytes& bytes);
  // Sends bytes in pieces of the given size with a pause between pieces.
  bool send_split(const Bytes& bytes, std::size_t piece = 1, int delay_ms = 0);
  // Sends only the first n bytes (for a message cut short).
  bool send_prefix(const Bytes& bytes, std::size_t n);
  // Pauses, returning early (false) when the server stops.
  bool pause(int ms);
  // Waits until the client closes its end (or the time-out or stop); what
  // it sends meanwhile is read and recorded. For "never answers" scripts.
  void drain_until_closed(double timeout_seconds = 30.0);
  // Orderly close (the client sees end of stream).
  void close();
  // Abortive close: the client sees a connection reset.
  void reset();
  // 0 for the first connection the server accepted, 1 for the next...
  int index() const { return index_; }
  bool closed() const;

 private:
  friend class FakeServer;
  FakeConnection(FakeServer* server, std::intptr_t fd, int index) : server_(server), fd_(fd), index_(index) {}
  bool fill(double timeout_seconds);
  void shutdown_for_stop();

  FakeServer* server_;
  mutable std::mutex mu_;
  std::intptr_t fd_;  // a test_socket handle
  int index_;
  Bytes pending_;
};

// One request the server received.
struct ReceivedMessage {
  int connection = 0;
  std::int64_t msgid = -1;
  std::uint8_t op_tag = 0;
  Bytes raw;              // the whole message as the client sent it
  ldap::MessageView view;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConnection&)>;
  using Responder = std::function<void(FakeConnection&, const ldap::MessageView&)>;

  // A script that reads requests one by one and hands each to the
  // responder, until the client closes or unbinds.
  static Script per_request(Responder responder);
  // Answers every request with success of the matching response type
  // (nothing for abandon and unbind): a server that agrees to everything.
  static void agree(FakeConnection& c, const ldap::MessageView& m);
  // Like agree, but a server that speaks only version 2: a version-3 bind
  // is refused with protocolError (2), as such servers do.
  static void version2_only(FakeConnection& c, const ldap::MessageView& m);

  explicit FakeServer(Script script = per_request(agree));
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds 127.0.0.1 at a free port and starts accepting.
  bool start();
  // Stops accepting, ends every connection and joins the threads.
  void stop();
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "ldap://" + host(); }

  // Everything received so far, in arrival order (only while recording).
  std::vector<ReceivedMessage> requests() const;
  // Recording keeps a copy of every message; a benchmark that sends many
  // requests may turn it off. Counting goes on either way.
  void set_recording(bool on) { recording_.store(on); }
  // Messages received so far, recorded or not.
  std::size_t request_count() const { return count_.load(); }
  // Waits until at least n messages were received; false on time-out.
  bool wait_for_requests(std::size_t n, double timeout_seconds = 10.0) const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Waits until at least n connections were accepted.
  bool wait_for_connections(int n, double timeout_seconds = 10.0) const;
  // Bytes that could not be framed as an LDAP message, per connection.
  int framing_errors() const { return framing_errors_.load(); }

  bool stopping() const { return stopping_.load(); }

 private:
  friend class FakeConnection;
  void accept_loop();
  void record(int connection, const Bytes& raw, const ldap::MessageView& view);

  Script script_;
  std::string error_;
  std::intptr_t listen_fd_ = -1;  // a test_socket handle
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> framing_errors_{0};
  std::atomic<bool> recording_{true};
  std::atomic<std::size_t> count_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<FakeConnection>> conns_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedMessage> received_;
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_FAKE_SERVER_H
