// Reading the answer to a DNS query for SRV records (RFC 1035 message
// format, RFC 2782 record data). The answer comes from the network, so
// nothing in it is trusted: every length is checked against the message,
// compressed names may only point backwards (which rules out loops), an
// expanded name longer than 255 bytes, a label type other than plain or
// pointer, a port 0 and a target with characters that have no place in a
// host list are all refused.
#ifndef ALMANAC_DISCOVERY_SRV_ANSWER_H
#define ALMANAC_DISCOVERY_SRV_ANSWER_H

#include <cstddef>
#include <cstdint>

namespace almanac {

// One SRV record. The target is the host name in text form without the
// final dot; an empty target is the root (".": the service is not offered).
struct SrvRecord {
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  char target[256];
};

enum class SrvAnswerStatus {
  kRecords,    // *records holds *count (at least one) records
  kNoRecords,  // a sound answer without SRV records, or "no such name"
  kMalformed,  // the answer is broken or hostile; nothing is handed out
  kNoMemory,
};

// Reads the SRV records of the answer section of msg. On kRecords the
// records are in a block from the library's allocation hooks, to be
// released with mem_free; otherwise *records is null and *count 0.
[[nodiscard]] SrvAnswerStatus parse_srv_answer(const unsigned char* msg, size_t length,
                                               SrvRecord** records, size_t* count) noexcept;

}  // namespace almanac

#endif  // ALMANAC_DISCOVERY_SRV_ANSWER_H
