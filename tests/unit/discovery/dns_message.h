// DNS answers written by hand for the SRV reader's tests and corpus: a
// header, one question and SRV records, with a way to write raw bytes
// where a test needs a broken or hostile message.
#ifndef ALMANAC_TEST_DNS_MESSAGE_H
#define ALMANAC_TEST_DNS_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace almanac_test {

class DnsMessage {
 public:
  std::vector<unsigned char> bytes;

  // A response header (id 1, rcode) for one question and `answers`
  // answers, and the question _ldap._tcp.example.com SRV IN.
  explicit DnsMessage(unsigned answers, unsigned rcode = 0) {
    u16(1);
    u16(0x8180 | rcode);
    u16(1);
    u16(answers);
    u16(0);
    u16(0);
    name("_ldap._tcp.example.com");
    u16(33);
    u16(1);
  }
  void u16(unsigned v) {
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v));
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void name(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t dot = text.find('.', start);
      if (dot == std::string::npos) dot = text.size();
      bytes.push_back(static_cast<unsigned char>(dot - start));
      bytes.insert(bytes.end(), text.begin() + static_cast<long>(start),
                   text.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    bytes.push_back(0);
  }
  // The owner (a pointer to the question's name), type SRV, class IN,
  // a TTL and the record data: priority, weight, port, then the target
  // as raw name bytes.
  void srv(unsigned priority, unsigned weight, unsigned port,
           const std::vector<unsigned char>& target) {
    u16(0xC00C);
    u16(33);
    u16(1);
    u32(300);
    u16(static_cast<unsigned>(6 + target.size()));
    u16(priority);
    u16(weight);
    u16(port);
    bytes.insert(bytes.end(), target.begin(), target.end());
  }
  void srv(unsigned priority, unsigned weight, unsigned port, const std::string& target) {
    srv(priority, weight, port, encoded(target));
  }
  static std::vector<unsigned char> encoded(const std::string& text) {
    DnsMessage m(0);
    m.bytes.clear();
    m.name(text);
    return m.bytes;
  }
};

}  // namespace almanac_test

#endif  // ALMANAC_TEST_DNS_MESSAGE_H
