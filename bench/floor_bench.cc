// The floor under every search benchmark: a raw-socket client that sends
// one encoded subtree SearchRequest for everything under BASE and reads
// every byte of the answer, looking only at each message's outer length and
// operation tag (to know where the SearchResultDone ends). What it costs is
// what the server and the socket cost; any client library can only add to
// it.
//
// Usage: bench_floor HOST PORT BASE
// Prints one line: case=floor ok wall cpu rss_mib bytes messages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_floor HOST PORT BASE\n");
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) return 2;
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
  while (!done) {
    ssize_t got = read(fd, buf + have, sizeof buf - have);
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
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime);
  std::printf("case=floor ok=%d wall=%.4f cpu=%.4f rss_mib=%.1f bytes=%lld entries=%ld\n",
              done ? 1 : 0, std::chrono::duration<double>(t1 - t0).count(), cpu,
              static_cast<double>(after.ru_maxrss) / 1024.0, bytes, messages - 1);
  return done ? 0 : 1;
}
