// How the cost of receiving, matching and queueing one message grows with
// the number of messages: a loopback server streams N small search entries
// and a result, and the client collects them (a) as one chain, (b) one at a
// time, and (c) queued behind another request it waits for first; and (d)
// with N requests outstanding that the server answers newest first, each
// result collected with LDAP_RES_ANY, (e) one at a time after N other
// requests have been abandoned (each message is checked against them), and
// (f) N/10 searches outstanding whose ten entries each arrive interleaved,
// each search collected whole with LDAP_RES_ANY. The cost per message must
// be the same for N = 10^4 and 10^5.
//
// Usage: bench_result_queue [N...]   (default: 10000 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "controls/control.h"
#include "engine/request.h"
#include "ldap.h"

namespace {

using Bytes = std::string;

Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

// A non-negative INTEGER in its shortest form.
Bytes integer(int v) {
  Bytes b;
  do {
    b.insert(b.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v > 0);
  if (static_cast<unsigned char>(b[0]) & 0x80) b.insert(b.begin(), '\0');
  return tlv(0x02, b);
}

Bytes entry(int msgid, long i) {
  std::string dn = "uid=user" + std::to_string(i) + ",ou=people,dc=example,dc=com";
  Bytes attrs = tlv(0x30, tlv(0x30, tlv(0x04, "cn") + tlv(0x31, tlv(0x04, "User " + std::to_string(i)))));
  return tlv(0x30, integer(msgid) + tlv(0x64, tlv(0x04, dn) + attrs));
}

Bytes done(int msgid, unsigned char tag) {
  return tlv(0x30, integer(msgid) + tlv(tag, tlv(0x0a, Bytes(1, '\0')) + tlv(0x04, "") + tlv(0x04, "")));
}

// A one-shot server: accepts one connection and writes the whole response
// stream after the first request arrives.
class StreamServer {
 public:
  explicit StreamServer(Bytes stream) : stream_(std::move(stream)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Answers once the first request has arrived: the client sends all of
  // its (small) requests before it starts reading.
  void serve() {
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      if (read(c, buf, sizeof buf) <= 0) {
        close(c);
        return;
      }
      // Whatever else the client sends is read beside the writing, so that
      // neither side can stall the other, until the client closes.
      std::thread drain([c] {
        char rest[65536];
        while (read(c, rest, sizeof rest) > 0) {
        }
      });
      size_t off = 0;
      while (off < stream_.size()) {
        ssize_t n = write(c, stream_.data() + off, stream_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      drain.join();
      close(c);
    });
  }
  ~StreamServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  Bytes stream_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int send_search_like(LDAP* ld) {
  int msgid = almanac::next_message_id(ld);
  BerElement* ber = nullptr;
  if (almanac::allocate_request_ber(ld, &ber) != LDAP_SUCCESS) return -1;
  if (ber_printf(ber, "{it{s}", msgid, static_cast<ber_tag_t>(LDAP_REQ_SEARCH), "dc=example,dc=com") == -1 ||
      almanac::put_controls(ld, nullptr, 1, ber) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return -1;
  }
  return almanac::send_initial_request(ld, msgid, LDAP_REQ_SEARCH, "dc=example,dc=com", ber);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double wall_ns_per_message;
  double cpu_ns_per_message;
};

enum class Mode { kChain, kOneAtATime, kQueuedBehind, kReverseAnswers, kAfterAbandons, kInterleaved };

Figures run(Mode mode, long n) {
  Bytes stream;
  stream.reserve(static_cast<size_t>(n) * 80);
  const long searches = n / 10;
  if (mode == Mode::kReverseAnswers) {
    for (long i = n + 1; i >= 1; --i) stream += done(static_cast<int>(i), 0x65);
  } else if (mode == Mode::kInterleaved) {
    for (long k = 0; k < 10; ++k) {
      for (long i = 1; i <= searches; ++i) stream += entry(static_cast<int>(i), k);
    }
    for (long i = 1; i <= searches; ++i) stream += done(static_cast<int>(i), 0x65);
  } else {
    for (long i = 0; i < n; ++i) stream += entry(1, i);
    stream += done(1, 0x65);
    if (mode == Mode::kQueuedBehind) stream += done(2, 0x61);
  }
  StreamServer server(stream);
  server.serve();

  LDAP* ld = ldap_init("127.0.0.1", server.port());
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  int search = send_search_like(ld);
  long collected = 0;
  LDAPMessage* res = nullptr;
  if (mode == Mode::kChain) {
    if (ldap_result(ld, search, 1, nullptr, &res) > 0) collected = ldap_count_messages(ld, res);
    ldap_msgfree(res);
  } else if (mode == Mode::kOneAtATime || mode == Mode::kAfterAbandons) {
    if (mode == Mode::kAfterAbandons) {
      // IDs the handle never used: each abandon only lists its ID.
      for (long i = 0; i < n; ++i) ldap_abandon_ext(ld, static_cast<int>(1000000 + 3 * i), nullptr, nullptr);
    }
    for (;;) {
      int type = ldap_result(ld, search, 0, nullptr, &res);
      if (type <= 0) break;
      ++collected;
      ldap_msgfree(res);
      if (type == LDAP_RES_SEARCH_RESULT) break;
    }
  } else if (mode == Mode::kInterleaved) {
    for (long i = 1; i < searches; ++i) {
      if (send_search_like(ld) < 0) break;
    }
    while (ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &res) > 0) {
      collected += ldap_count_messages(ld, res);
      ldap_msgfree(res);
      if (collected >= searches * 11) break;
    }
    collected = collected == searches * 11 ? n + 1 : collected;
  } else if (mode == Mode::kReverseAnswers) {
    // N more requests, so that N + 1 are outstanding.
    for (long i = 0; i < n; ++i) {
      if (send_search_like(ld) < 0) break;
    }
    while (collected < n + 1 && ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &res) > 0) {
      ++collected;
      ldap_msgfree(res);
    }
  } else {
    int bind = ldap_simple_bind(ld, "", "");
    if (ldap_result(ld, bind, 1, nullptr, &res) > 0) ldap_msgfree(res);
    if (ldap_result(ld, search, 1, nullptr, &res) > 0) collected = ldap_count_messages(ld, res);
    ldap_msgfree(res);
  }
  double c1 = cpu_seconds();
  auto t1 = std::chrono::steady_clock::now();
  ldap_unbind(ld);
  if (collected != n + 1) {
    std::fprintf(stderr, "collected %ld of %ld messages\n", collected, n + 1);
    std::exit(1);
  }
  double wall = std::chrono::duration<double>(t1 - t0).count();
  return Figures{wall * 1e9 / static_cast<double>(n + 1), (c1 - c0) * 1e9 / static_cast<double>(n + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  const struct {
    Mode mode;
    const char* name;
  } modes[] = {{Mode::kChain, "whole chain (all=1)"},
               {Mode::kOneAtATime, "one at a time (all=0)"},
               {Mode::kQueuedBehind, "queued behind another request"},
               {Mode::kReverseAnswers, "N outstanding, newest answered first"},
               {Mode::kAfterAbandons, "one at a time after N abandons"},
               {Mode::kInterleaved, "N/10 searches interleaved (all=1)"}};
  std::printf("%-32s %10s %14s %14s\n", "mode", "N", "wall ns/msg", "cpu ns/msg");
  for (const auto& m : modes) {
    for (long n : sizes) {
      // Median of five runs, to damp the noise of a shared machine.
      std::vector<Figures> runs;
      for (int r = 0; r < 5; ++r) runs.push_back(run(m.mode, n));
      auto by_cpu = runs;
      std::sort(by_cpu.begin(), by_cpu.end(),
                [](const Figures& a, const Figures& b) { return a.cpu_ns_per_message < b.cpu_ns_per_message; });
      auto by_wall = runs;
      std::sort(by_wall.begin(), by_wall.end(),
                [](const Figures& a, const Figures& b) { return a.wall_ns_per_message < b.wall_ns_per_message; });
      std::printf("%-32s %10ld %14.0f %14.0f\n", m.name, n, by_wall[2].wall_ns_per_message,
                  by_cpu[2].cpu_ns_per_message);
    }
  }
  return 0;
}
