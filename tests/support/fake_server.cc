// The scripted fake LDAP server: a listening thread, one thread per
// connection running the test's script, and a record of every message
// received.
//
// Every blocking wait is cut into short slices that look at the stop flag,
// so a script that waits for a client that never comes still ends promptly
// when the test finishes.

#include "support/fake_server.h"

#include <algorithm>
#include <chrono>

#include "support/test_socket.h"

namespace almanac_test {

namespace {

namespace sock = test_socket;
using Clock = std::chrono::steady_clock;
// Length of one wait slice in milliseconds; every blocking loop checks the stop flag at least this
// often.
constexpr int kSliceMs = 20;

// Elapsed time as fractional seconds, compared against the double time-outs.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// True after close() or reset(), including the close the worker does when the script returns;
// shutdown_for_stop() alone leaves it false.
bool FakeConnection::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ == sock::kNone;
}

// The handle is copied under mu_ and the wait runs without the lock. The time-out is checked only
// after an empty slice, so the wait can run over by up to one slice. One receive of at most 16384
// bytes is appended to pending_; end of stream, a receive error, a wait error or stop give false.
bool FakeConnection::fill(double timeout_seconds) {
  sock::Handle fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
  }
  if (fd == sock::kNone) return false;
  auto start = Clock::now();
  for (;;) {
    if (server_->stopping()) return false;
    int r = sock::wait_readable(fd, kSliceMs);
    if (r < 0) return false;
    if (r > 0) break;
    if (seconds_since(start) > timeout_seconds) return false;
  }
  std::uint8_t buf[16384];
  // Zero means the client closed its end.
  long n = sock::receive(fd, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.insert(pending_.end(), buf, buf + n);
  return true;
}

// Frames one message from pending_ when it is whole; otherwise fills with the time still left.
// Bytes after that message stay in pending_ for the next call.
bool FakeConnection::read(ldap::MessageView* m, Bytes* raw, double timeout_seconds) {
  auto start = Clock::now();
  for (;;) {
    if (!pending_.empty()) {
      // A first octet other than 0x30 is a framing error at once, without waiting for more bytes;
      // frame_size gives 0 while the header or contents are incomplete, which falls through to
      // fill.
      long size = pending_[0] == 0x30 ? ber::frame_size(pending_.data(), pending_.size()) : -1;
      // The bad bytes stay in pending_, so every later read fails the same way until something
      // clears them, as drain_until_closed does.
      if (size < 0) {
        server_->framing_errors_.fetch_add(1);
        return false;
      }
      if (size > 0) {
        Bytes one(pending_.begin(), pending_.begin() + size);
        pending_.erase(pending_.begin(), pending_.begin() + size);
        ldap::MessageView view = ldap::parse_message(one);
        // Recorded even when the view's ok is false, so a test also sees malformed envelopes.
        server_->record(index_, one, view);
        if (m) *m = view;
        if (raw) *raw = std::move(one);
        return true;
      }
    }
    // The time-out covers the whole read: with 30 s given and 29.5 s spent, fill gets 0.5 s.
    double left = timeout_seconds - seconds_since(start);
    if (left <= 0 || !fill(left)) return false;
  }
}

// send_some may take fewer bytes than offered, so it loops; the stop flag is checked before each
// write. An empty input returns true without touching the socket.
bool FakeConnection::send(const Bytes& bytes) {
  sock::Handle fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (fd == sock::kNone || server_->stopping()) return false;
    long n = sock::send_some(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeConnection::send_split(const Bytes& bytes, std::size_t piece, int delay_ms) {
  // A piece size of 0 is taken as 1 so the loop advances.
  if (piece == 0) piece = 1;
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    std::size_t n = std::min(piece, bytes.size() - pos);
    // For 10 bytes in pieces of 4 this sends 4, 4 and 2 bytes.
    if (!send(Bytes(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + n)))) {
      return false;
    }
    // No pause follows the last piece; a stop during a pause ends the send with false.
    if (delay_ms > 0 && pos + n < bytes.size() && !pause(delay_ms)) return false;
  }
  return true;
}

bool FakeConnection::send_prefix(const Bytes& bytes, std::size_t n) {
  // An n beyond the size sends the whole message.
  return send(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size()))));
}

bool FakeConnection::pause(int ms) {
  auto start = Clock::now();
  // Sleeps in slices of at most kSliceMs, checking the stop flag between them; the total can
  // overrun ms by part of a slice.
  while (seconds_since(start) * 1000 < ms) {
    if (server_->stopping()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
  }
  return true;
}

// Reads and records messages until read fails with nothing pending: end of stream, time-out or
// stop.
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

// Setting fd_ to kNone under mu_ makes later calls return false and a second close() do nothing.
void FakeConnection::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != sock::kNone) {
    sock::close_socket(fd_);
    fd_ = sock::kNone;
  }
}

void FakeConnection::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != sock::kNone) {
    sock::reset_socket(fd_);
    fd_ = sock::kNone;
  }
}

// Shuts down without closing, so a wait or receive blocked in the script's thread returns; fd_ is
// kept and the worker's close() releases it.
void FakeConnection::shutdown_for_stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != sock::kNone) sock::shutdown_socket(fd_);
}

// The loop ends when read fails, on an unbind (never passed to the responder), or when the
// responder closed or reset the connection.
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
    // Compare answers 6, compareTrue, since success is not a compare result.
    case ldap::kCompareRequest: c.send(ldap::response(ldap::kCompareResponse, m.msgid, 6)); break;
    case ldap::kExtendedRequest: c.send(ldap::extended_response(m.msgid, 0)); break;
    default: break;  // abandon and unbind have no response
  }
}

void FakeServer::version2_only(FakeConnection& c, const ldap::MessageView& m) {
  ldap::BindView b;
  // Only a bind that parses and names a version other than 2 is refused; other requests and binds
  // that fail to parse go to agree.
  if (ldap::parse_bind(m, &b) && b.version != 2) {
    c.send(ldap::bind_response(m.msgid, 2, "", "only protocol version 2 is supported"));
    return;
  }
  agree(c, m);
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {}

FakeServer::~FakeServer() { stop(); }

bool FakeServer::start() {
  listen_fd_ = sock::listen_loopback(&port_, &error_);
  if (listen_fd_ == sock::kNone) return false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FakeServer::accept_loop() {
  while (!stopping_.load()) {
    if (sock::wait_readable(listen_fd_, kSliceMs) <= 0) continue;
    // Pieces sent one by one reach the client as separate segments: the
    // accepted socket sends small writes at once.
    sock::Handle fd = sock::accept_connection(listen_fd_);
    if (fd == sock::kNone) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The index is the position in conns_, which owns the connection, so the pointer the worker
    // uses stays valid until the server is destroyed.
    int index = static_cast<int>(conns_.size());
    conns_.push_back(std::unique_ptr<FakeConnection>(new FakeConnection(this, fd, index)));
    FakeConnection* c = conns_.back().get();
    workers_.emplace_back([this, c] {
      script_(*c);
      // Closing when the script returns gives the client end of stream and makes closed() true.
      c->close();
    });
    // Counted under mu_ before the notify, so wait_for_connections cannot miss the wake-up.
    accepted_.fetch_add(1);
    cv_.notify_all();
  }
}

void FakeServer::stop() {
  // The exchange makes a second call, such as the destructor's after an explicit stop(), return at
  // once.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ != sock::kNone) {
    sock::close_socket(listen_fd_);
    listen_fd_ = sock::kNone;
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
  // Without recording only the count rises; doing it under mu_ keeps wait_for_requests from
  // missing the notify.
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

// Counts every message, recorded or not; true at once when n was already reached.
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
