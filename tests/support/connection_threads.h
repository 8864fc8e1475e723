// The accepting side of the small TLS test servers: a listener on
// 127.0.0.1 at a free port whose every connection is served on a thread of
// its own, with SIGPIPE blocked there (a peer that goes away makes a write
// fail instead of ending the test program). stop(), and the destructor,
// stop accepting, shut down every socket still open so that blocked reads
// return, and join the threads.
//
//   almanac_test::ConnectionThreads threads;
//   ASSERT_TRUE(threads.start([&](std::intptr_t fd) { ... }, &port, &error));
#ifndef ALMANAC_TESTS_SUPPORT_CONNECTION_THREADS_H
#define ALMANAC_TESTS_SUPPORT_CONNECTION_THREADS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace almanac_test {

class ConnectionThreads {
 public:
  using Serve = std::function<void(std::intptr_t fd)>;

  ConnectionThreads() = default;
  ~ConnectionThreads() { stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Binds 127.0.0.1 at a free port (into *port) and starts accepting;
  // serve runs for each connection, which is closed when serve returns.
  // False with *error set when the listener cannot be made.
  bool start(Serve serve, int* port, std::string* error);
  void stop();
  // True once stop() began: a connection's loop ends then.
  bool stopping() const { return stopping_.load(); }
  // Another socket for stop() to shut down (a connection's own link
  // onward, say) until forget().
  void track(std::intptr_t fd);
  void forget(std::intptr_t fd);

 private:
  void accept_loop();
  void run(std::intptr_t fd);

  Serve serve_;
  std::intptr_t listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::intptr_t> open_;  // sockets not yet closed
};

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_CONNECTION_THREADS_H
