// The floor under every search benchmark: a raw-socket client that sends
// one encoded subtree SearchRequest for everything under BASE and reads
// every byte of the answer, looking only at each message's outer length and
// operation tag (to know where the SearchResultDone ends). What it costs is
// what the server and the socket cost; any client library can only add to
// it.
//
// The subtree search is read in batches of at least 32 KiB, as the library
// reads a long run of entries (FLOOR_BATCH=0: every arrival read at once).
//
// Usage: bench_floor HOST PORT BASE
//        bench_floor HOST PORT BASE base|compare OPS PEOPLE
// The first form prints one line: case=floor ok wall cpu rss_mib bytes
// entries. The second is the floor under the round-trip cases: OPS base
// searches or compares of the same people the side-by-side benchmark asks
// for, one at a time, each a single write of the encoded request and
// blocking reads until its final message; it prints case=floor-base or
// case=floor-compare with ok wall cpu ops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/ldif_gen.cc"

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// User and system time between two readings of the process's usage.
double cpu_between(const rusage& before, const rusage& after) {
  return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
}

std::string length_bytes(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

std::string tlv(unsigned char tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + length_bytes(body.size()) + body;
}

// Message 1: subtree search of base, filter (objectClass=*), all attributes.
std::string search_request(const std::string& base) {
  std::string req = tlv(0x04, base);
  req += tlv(0x0a, std::string(1, '\x02'));                        // scope subtree
  req += tlv(0x0a, std::string(1, '\x00'));                        // never dereference
  req += tlv(0x02, std::string(1, '\x00'));                        // no size limit
  req += tlv(0x02, std::string(1, '\x00'));                        // no time limit
  req += tlv(0x01, std::string(1, '\x00'));                        // types and values
  req += tlv(0x87, "objectClass");                                 // present filter
  req += tlv(0x30, "");                                            // all attributes
  return tlv(0x30, tlv(0x02, std::string(1, '\x01')) + tlv(0x63, req));
}

std::string message(int id, unsigned char op, const std::string& body) {
  std::string msgid;
  for (int v = id; v > 0 || msgid.empty(); v >>= 8) msgid.insert(msgid.begin(), static_cast<char>(v & 0xff));
  if (static_cast<unsigned char>(msgid[0]) & 0x80) msgid.insert(msgid.begin(), '\0');
  return tlv(0x30, tlv(0x02, msgid) + tlv(op, body));
}

// Base-scope search of dn, filter (objectClass=*), all attributes.
std::string base_request(int id, const std::string& dn) {
  std::string req = tlv(0x04, dn);
  req += tlv(0x0a, std::string(1, '\x00'));
  req += tlv(0x0a, std::string(1, '\x00'));
  req += tlv(0x02, std::string(1, '\x00'));
  req += tlv(0x02, std::string(1, '\x00'));
  req += tlv(0x01, std::string(1, '\x00'));
  req += tlv(0x87, "objectClass");
  req += tlv(0x30, "");
  return message(id, 0x63, req);
}

// Compare of objectClass=person on dn.
std::string compare_request(int id, const std::string& dn) {
  return message(id, 0x6e, tlv(0x04, dn) + tlv(0x30, tlv(0x04, "objectClass") + tlv(0x04, "person")));
}

// Reads the outer header of the message at p (n bytes available): its
// whole length and its operation tag. False when more bytes are needed.
bool peek_message(const unsigned char* p, size_t n, size_t* total, unsigned char* op) {
  if (n < 2) return false;
  size_t pos = 1;
  size_t len = p[pos++];
  if (len & 0x80) {
    size_t k = len & 0x7f;
    if (n < pos + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p[pos++];
  }
  size_t header = pos;
  if (n < pos + 2) return false;
  pos += 2 + p[pos + 1];  // the message ID
  if (n < pos + 1) return false;
  *op = p[pos];
  *total = header + len;
  return true;
}

int connect_to(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request at a time, each answered in full before the next is sent.
int round_trips(const sockaddr_in& addr, const std::string& base, const std::string& which, long ops,
                long people) {
  almanac_test::PeopleSet set;
  set.suffix = base;
  set.count = people;
  std::vector<std::string> requests;
  requests.reserve(static_cast<size_t>(ops));
  for (long i = 0; i < ops; ++i) {
    std::string dn = almanac_test::person_dn(set, (i * 7919) % people);
    int id = static_cast<int>(i % 1000000) + 1;
    requests.push_back(which == "base" ? base_request(id, dn) : compare_request(id, dn));
  }
  const unsigned char final_op = which == "base" ? 0x65 : 0x6f;

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  int fd = connect_to(addr);
  if (fd < 0) return 1;
  static unsigned char buf[64 * 1024];
  long done_ops = 0;
  size_t have = 0;
  for (const std::string& request : requests) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    bool finished = false;
    while (!finished) {
      size_t total = 0;
      unsigned char op = 0;
      while (peek_message(buf, have, &total, &op) && have >= total) {
        std::memmove(buf, buf + total, have - total);
        have -= total;
        if (op == final_op) {
          finished = true;
          break;
        }
      }
      if (finished) break;
      ssize_t got = read(fd, buf + have, sizeof buf - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    if (!finished) break;
    ++done_ops;
  }
  auto t1 = std::chrono::steady_clock::now();
  close(fd);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double cpu = cpu_between(before, after);
  bool ok = done_ops == ops;
  std::printf("case=floor-%s ok=%d wall=%.4f cpu=%.4f rss_mib=%.1f ops=%ld\n", which.c_str(), ok ? 1 : 0,
              std::chrono::duration<double>(t1 - t0).count(), cpu, static_cast<double>(after.ru_maxrss) / 1024.0,
              done_ops);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: bench_floor HOST PORT BASE [base|compare OPS PEOPLE]\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) return 2;
  if (argc == 7) {
    const std::string which = argv[4];
    if (which != "base" && which != "compare") return 2;
    return round_trips(addr, argv[3], which, std::atol(argv[5]), std::atol(argv[6]));
  }
  const std::string request = search_request(argv[3]);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;

  static unsigned char buf[256 * 1024];
  size_t have = 0;  // bytes of an unfinished message header kept at buf[0]
  size_t skip = 0;  // bytes of the current message still to arrive
  long long bytes = 0;
  long messages = 0;
  bool done = false;
  bool last = false;
  // Batched as the library batches a long run of entries: woken only when
  // 32 KiB have arrived, or after 1 ms without them (the end of the answer).
  // FLOOR_BATCH=0 reads as soon as anything arrives.
  const char* batch_env = std::getenv("FLOOR_BATCH");
  const bool batch = batch_env == nullptr || std::strcmp(batch_env, "0") != 0;
  int low_water = 32 * 1024;
  if (batch) setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  while (!done) {
    if (batch) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 1);
    }
    ssize_t got = recv(fd, buf + have, sizeof buf - have, batch ? MSG_DONTWAIT : 0);
    if (got < 0 && errno == EAGAIN) continue;
    if (got <= 0) break;
    bytes += got;
    size_t end = have + static_cast<size_t>(got);
    size_t pos = 0;
    if (skip >= end) {
      skip -= end;
      have = 0;
      if (skip == 0 && last) done = true;
      continue;
    }
    pos = skip;
    skip = 0;
    if (pos > 0 && last) done = true;
    while (!done && pos < end) {
      size_t total = 0;
      unsigned char op = 0;
      if (!peek_message(buf + pos, end - pos, &total, &op)) break;
      ++messages;
      last = op == 0x65;
      if (end - pos >= total) {
        pos += total;
        if (last) done = true;
      } else {
        skip = total - (end - pos);
        pos = end;
      }
    }
    have = end - pos;
    std::memmove(buf, buf + pos, have);
  }
  auto t1 = std::chrono::steady_clock::now();
  close(fd);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  double cpu = cpu_between(before, after);
  std::printf("case=floor ok=%d wall=%.4f cpu=%.4f rss_mib=%.1f bytes=%lld entries=%ld\n",
              done ? 1 : 0, std::chrono::duration<double>(t1 - t0).count(), cpu,
              static_cast<double>(after.ru_maxrss) / 1024.0, bytes, messages - 1);
  return done ? 0 : 1;
}
