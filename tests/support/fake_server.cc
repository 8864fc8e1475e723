// The scripted fake LDAP server: a listening thread, one thread per
// connection running the test's script, and a record of every message
// received.
//
// Every blocking wait is cut into short slices that look at the stop flag,
// so a script that waits for a client that never comes still ends promptly
// when the test finishes.

#include "support/fake_server.h"

#include <arpa/inet.h>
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

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

bool FakeConnection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ < 0;
}

bool FakeConnection::fill(double timeout_seconds) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
  }
  if (fd < 0) return false;
  auto start = Clock::now();
  for (;;) {
    if (server_->stopping()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) break;
    if (seconds_since(start) > timeout_seconds) return false;
  }
  std::uint8_t buf[16384];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  pending_.insert(pending_.end(), buf, buf + n);
  return true;
}

bool FakeConnection::read(ldap::MessageView* m, Bytes* raw, double timeout_seconds) {
  auto start = Clock::now();
  for (;;) {
    if (!pending_.empty()) {
      long size = pending_[0] == 0x30 ? ber::frame_size(pending_.data(), pending_.size()) : -1;
      if (size < 0) {
        server_->framing_errors_.fetch_add(1);
        return false;
      }
      if (size > 0) {
        Bytes one(pending_.begin(), pending_.begin() + size);
        pending_.erase(pending_.begin(), pending_.begin() + size);
        ldap::MessageView view = ldap::parse_message(one);
        server_->record(index_, one, view);
        if (m) *m = view;
        if (raw) *raw = std::move(one);
        return true;
      }
    }
    double left = timeout_seconds - seconds_since(start);
    if (left <= 0 || !fill(left)) return false;
  }
}

bool FakeConnection::send(const Bytes& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (fd < 0 || server_->stopping()) return false;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeConnection::send_split(const Bytes& bytes, std::size_t piece, int delay_ms) {
  if (piece == 0) piece = 1;
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    std::size_t n = std::min(piece, bytes.size() - pos);
    if (!send(Bytes(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + n)))) {
      return false;
    }
    if (delay_ms > 0 && pos + n < bytes.size() && !pause(delay_ms)) return false;
  }
  return true;
}

bool FakeConnection::send_prefix(const Bytes& bytes, std::size_t n) {
  return send(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size()))));
}

bool FakeConnection::pause(int ms) {
  auto start = Clock::now();
  while (seconds_since(start) * 1000 < ms) {
    if (server_->stopping()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
  }
  return true;
}

void FakeConnection::drain_until_closed(double timeout_seconds) {
  auto start = Clock::now();
  for (;;) {
    double left = timeout_seconds - seconds_since(start);
    if (left <= 0) return;
    ldap::MessageView m;
    if (!read(&m, nullptr, left)) {
      // A framing error leaves junk in the buffer; drop it and keep
      // waiting for the close.
      if (!pending_.empty()) {
        pending_.clear();
        continue;
      }
      return;
    }
  }
}

void FakeConnection::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FakeConnection::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    // A zero linger time turns close() into a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
}

void FakeConnection::shutdown_for_stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

FakeServer::Script FakeServer::per_request(Responder responder) {
  return [responder](FakeConnection& c) {
    ldap::MessageView m;
    while (c.read(&m)) {
      if (m.op_tag == ldap::kUnbindRequest) break;
      responder(c, m);
      if (c.closed()) break;
    }
  };
}

void FakeServer::agree(FakeConnection& c, const ldap::MessageView& m) {
  switch (m.op_tag) {
    case ldap::kBindRequest: c.send(ldap::bind_response(m.msgid, 0)); break;
    case ldap::kSearchRequest: c.send(ldap::search_done(m.msgid, 0)); break;
    case ldap::kModifyRequest: c.send(ldap::response(ldap::kModifyResponse, m.msgid, 0)); break;
    case ldap::kAddRequest: c.send(ldap::response(ldap::kAddResponse, m.msgid, 0)); break;
    case ldap::kDelRequest: c.send(ldap::response(ldap::kDelResponse, m.msgid, 0)); break;
    case ldap::kModDnRequest: c.send(ldap::response(ldap::kModDnResponse, m.msgid, 0)); break;
    case ldap::kCompareRequest: c.send(ldap::response(ldap::kCompareResponse, m.msgid, 6)); break;
    case ldap::kExtendedRequest: c.send(ldap::extended_response(m.msgid, 0)); break;
    default: break;  // abandon and unbind have no response
  }
}

void FakeServer::version2_only(FakeConnection& c, const ldap::MessageView& m) {
  ldap::BindView b;
  if (ldap::parse_bind(m, &b) && b.version != 2) {
    c.send(ldap::bind_response(m.msgid, 2, "", "only protocol version 2 is supported"));
    return;
  }
  agree(c, m);
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {}

FakeServer::~FakeServer() { stop(); }

bool FakeServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = std::string("bind/listen on 127.0.0.1: ") + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FakeServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Pieces sent one by one should reach the client as separate segments.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    int index = static_cast<int>(conns_.size());
    conns_.push_back(std::unique_ptr<FakeConnection>(new FakeConnection(this, fd, index)));
    FakeConnection* c = conns_.back().get();
    workers_.emplace_back([this, c] {
      script_(*c);
      c->close();
    });
    accepted_.fetch_add(1);
    cv_.notify_all();
  }
}

void FakeServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->shutdown_for_stop();
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  cv_.notify_all();
}

void FakeServer::record(int connection, const Bytes& raw, const ldap::MessageView& view) {
  if (!recording_.load()) {
    std::lock_guard<std::mutex> lock(mu_);
    count_.fetch_add(1);
    cv_.notify_all();
    return;
  }
  ReceivedMessage r;
  r.connection = connection;
  r.msgid = view.msgid;
  r.op_tag = view.op_tag;
  r.raw = raw;
  r.view = view;
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(std::move(r));
  count_.fetch_add(1);
  cv_.notify_all();
}

std::vector<ReceivedMessage> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool FakeServer::wait_for_requests(std::size_t n, double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                      [&] { return count_.load() >= n; });
}

bool FakeServer::wait_for_connections(int n, double timeout_seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                      [&] { return accepted_.load() >= n; });
}

}  // namespace almanac_test
