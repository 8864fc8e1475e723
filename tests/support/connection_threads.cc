// The TLS test servers' accepting side (see connection_threads.h), on
// POSIX threads and the tests' loopback sockets.
#include "support/connection_threads.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "support/test_socket.h"

namespace almanac_test {

// Stores serve_ before the acceptor thread exists, because workers started by accept_loop call it;
// when listening fails no thread is started, so stop() has nothing to join.
bool ConnectionThreads::start(Serve serve, int* port, std::string* error) {
  serve_ = std::move(serve);
  listener_ = test_socket::listen_loopback(port, error);
  if (listener_ == test_socket::kNone) return false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// Joining the acceptor first means no worker or open_ entry can be added after the locked block
// below. Sockets are shut down rather than closed, so serve calls blocked in reads return while
// each worker still closes its own socket in run(). The workers are swapped out and joined without
// holding mu_, which run() needs in forget().
void ConnectionThreads::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::intptr_t fd : open_) test_socket::shutdown_socket(fd);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listener_ != test_socket::kNone) test_socket::close_socket(listener_);
  listener_ = test_socket::kNone;
}

void ConnectionThreads::track(std::intptr_t fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_.push_back(fd);
}

void ConnectionThreads::forget(std::intptr_t fd) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(open_.begin(), open_.end(), fd);
  if (it != open_.end()) open_.erase(it);
}

void ConnectionThreads::accept_loop() {
  while (!stopping_) {
    // Waits in 50 ms slices so stopping_ is seen promptly; an error and a time-out both just
    // retry.
    if (test_socket::wait_readable(listener_, 50) <= 0) continue;
    std::intptr_t fd = test_socket::accept_connection(listener_);
    if (fd == test_socket::kNone) continue;
    // The lock makes stop() see either both the socket and its thread, or neither.
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { run(fd); });
  }
}

void ConnectionThreads::run(std::intptr_t fd) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Signal masks are per thread, so this blocks SIGPIPE only for this connection's thread.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  serve_(fd);
  // Removed from open_ before closing, so stop() never shuts down a descriptor number that may
  // already be reused.
  forget(fd);
  test_socket::close_socket(fd);
}

}  // namespace almanac_test
