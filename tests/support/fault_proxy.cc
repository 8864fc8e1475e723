// The fault-injecting loopback proxy and the black-hole listener.
//
// Each proxied connection is served by one thread that polls both sockets
// in short slices, so stopping the proxy never waits on a peer that has
// gone quiet. Writes are non-blocking for the same reason.

#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace almanac_test {

namespace {

// Every wait in this file is bounded by this slice, so a change of stopping_ is noticed within
// about 20 ms.
constexpr int kSliceMs = 20;

// Port 0 lets bind pick a free port, which start() then reads back with getsockname.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Writes everything unless the peer fails or the proxy stops.
bool send_all(int fd, const std::uint8_t* data, std::size_t n, const std::atomic<bool>& stopping) {
  // Counts bytes the kernel has taken; a short send advances it and the loop retries the rest.
  std::size_t done = 0;
  while (done < n) {
    if (stopping.load()) return false;
    // MSG_DONTWAIT keeps a full buffer from blocking past a stop; MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    // A full buffer or an interrupted call waits up to one slice for room, then checks stopping
    // again; a zero return or any other error fails the send.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kSliceMs);
      continue;
    }
    return false;
  }
  return true;
}

// Returns false when a stop cuts the pause short and true when the full time passed; with ms 0 the
// loop never runs and it returns true at once.
bool pause_ms(int ms, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stopping.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
  }
  return true;
}

// A negative fd is ignored. With reset, the peer sees a connection reset rather than an orderly
// end of stream.
void close_fd(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    // A zero linger time turns close() into a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port, FaultPlan plan) : upstream_port_(upstream_port), plan_(plan) {}

// stop() joins every thread, so no thread outlives the this its lambda captures.
FaultProxy::~FaultProxy() { stop(); }

// accept_loop copies plan_ under the same lock, so a connection sees either the old plan or the
// new one, never a mix.
void FaultProxy::set_plan(const FaultPlan& plan) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_ = plan;
}

bool FaultProxy::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::string("proxy listen on 127.0.0.1: ") + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FaultProxy::stop() {
  // exchange lets only the first call proceed, so the destructor's call after a test's own stop
  // does nothing.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined before the listener is closed, so accept_loop never polls a closed
  // descriptor, and no worker can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers are moved out under the lock and joined outside it; each notices stopping_ within a
    // slice.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void FaultProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without Nagle, small pieces are not coalesced, so the client sees the piece sizes the plan
    // asks for.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.fetch_add(1);
    // Each worker keeps this copy; set_plan after the accept does not reach it.
    FaultPlan plan = plan_;
    workers_.emplace_back([this, fd, plan] { serve(fd, plan); });
  }
}

void FaultProxy::serve(int client, FaultPlan plan) {
  // A stalled connection never opens an upstream socket.
  if (plan.stall) {
    // Read and drop whatever arrives until the client leaves.
    std::uint8_t buf[4096];
    while (!stopping_.load()) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      if (::recv(client, buf, sizeof buf, 0) <= 0) break;
    }
    close_fd(client, plan.reset);
    return;
  }

  // If the server cannot be reached, the client is reset at once.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(upstream_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    close_fd(client, true);
    return;
  }
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  long up = 0, down = 0;
  int messages = 0;
  // Only duplication and truncation need whole messages, so only then are server bytes buffered in
  // pending and split into frames.
  bool framing = plan.duplicate_responses || plan.truncate_response > 0;
  Bytes pending;

  // Delivers bytes to the client under the plan; false ends the connection.
  Bytes corrupted;
  // Corruption is applied first, at a stream offset; then the stall and cut limits shorten n
  // against down. With cut_to_client_after 100, down 90 and n 30, only 10 bytes are sent and false
  // ends the connection.
  auto deliver = [&](const std::uint8_t* data, std::size_t n) {
    const long at = plan.corrupt_to_client_at;
    // Copies only the chunk holding the offset; with at 5, down 0 and n 10 it flips byte 5. A
    // second delivery of the same bytes has a larger down, so it is not corrupted again.
    if (at >= down && at < down + static_cast<long>(n)) {
      corrupted.assign(data, data + n);
      corrupted[static_cast<std::size_t>(at - down)] ^= 0xFF;
      data = corrupted.data();
    }
    if (plan.stall_to_client_after >= 0) {
      // Returning true keeps the connection open while every later byte is dropped.
      if (down >= plan.stall_to_client_after) return true;  // dropped
      n = std::min(n, static_cast<std::size_t>(plan.stall_to_client_after - down));
    }
    bool cut = false;
    if (plan.cut_to_client_after >= 0 && down + static_cast<long>(n) >= plan.cut_to_client_after) {
      n = static_cast<std::size_t>(plan.cut_to_client_after - down);
      cut = true;
    }
    // Without a piece size the chunk goes in one send; a pause falls only between pieces, never
    // after the last.
    std::size_t piece = plan.piece ? plan.piece : n;
    for (std::size_t pos = 0; pos < n; pos += piece) {
      std::size_t k = std::min(piece, n - pos);
      if (!send_all(client, data + pos, k, stopping_)) return false;
      down += static_cast<long>(k);
      to_client_.fetch_add(static_cast<long>(k));
      if (plan.piece && plan.piece_delay_ms > 0 && pos + k < n && !pause_ms(plan.piece_delay_ms, stopping_)) {
        return false;
      }
    }
    return !cut;
  };

  std::uint8_t buf[16384];
  bool open = true;
  while (open && !stopping_.load()) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    int r = ::poll(p, 2, kSliceMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // Any event, hang-up or error included, leads to a recv whose zero or negative result ends the
    // connection.
    if (p[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::size_t k = static_cast<std::size_t>(n);
      bool cut = false;
      // With cut_to_server_after 50, up 40 and a 30-byte read, 10 bytes go through and the
      // connection then closes.
      if (plan.cut_to_server_after >= 0 && up + n >= plan.cut_to_server_after) {
        k = static_cast<std::size_t>(plan.cut_to_server_after - up);
        cut = true;
      }
      if (!send_all(server, buf, k, stopping_)) break;
      up += static_cast<long>(k);
      to_server_.fetch_add(static_cast<long>(k));
      if (cut) break;
    }
    if (p[1].revents) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!framing) {
        open = deliver(buf, static_cast<std::size_t>(n));
        continue;
      }
      pending.insert(pending.end(), buf, buf + n);
      for (;;) {
        // Zero waits for more bytes, a negative value stops framing, and a positive one is the
        // length of the leading message.
        long size = ber::frame_size(pending.data(), pending.size());
        if (size == 0) break;
        if (size < 0) {
          // Not framable: pass the rest through untouched from now on.
          framing = false;
          open = deliver(pending.data(), pending.size());
          pending.clear();
          break;
        }
        ++messages;
        // With truncate_response 2 and a 9-byte second message, 4 bytes go out and the connection
        // ends.
        if (messages == plan.truncate_response) {
          deliver(pending.data(), static_cast<std::size_t>(size / 2));
          open = false;
          break;
        }
        open = deliver(pending.data(), static_cast<std::size_t>(size)) &&
               (!plan.duplicate_responses || deliver(pending.data(), static_cast<std::size_t>(size)));
        // The message is erased only after both deliveries, so pending.data() stays valid during
        // them.
        pending.erase(pending.begin(), pending.begin() + size);
        if (!open) break;
      }
    }
  }
  close_fd(client, plan.reset);
  close_fd(server, plan.reset);
}

BlackholeListener::BlackholeListener() {}

BlackholeListener::~BlackholeListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool BlackholeListener::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // A backlog of 0 keeps the queue as short as the kernel allows, so few connects fill it.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::string("black hole listen: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(a.sin_port);
  // Fill the accept queue with connections nobody accepts; once it is full
  // the kernel drops new handshakes. Stop at the first attempt that does not
  // complete at once: the queue is full.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so a connect the kernel holds back returns EINPROGRESS instead of hanging.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to = loopback(port_);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Counts as complete only when writable within 100 ms with no socket error; otherwise rc
    // becomes -1.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t elen = sizeof err;
      rc = ::poll(&p, 1, 100) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0
               ? 0
               : -1;
    }
    // Kept even when incomplete, so the queue stays occupied; the destructor closes it.
    fillers_.push_back(fd);
    if (rc != 0) return true;
  }
  error_ = "the accept queue of the black hole never filled";
  return false;
}

}  // namespace almanac_test
