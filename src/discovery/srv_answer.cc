// The SRV answer reader (srv_answer.h).
#include "discovery/srv_answer.h"

#include <cstring>

#include "core/memory.h"

namespace almanac {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassInternet = 1;
constexpr unsigned kRcodeNameError = 3;
// The smallest resource record: a one-byte name, type, class, TTL and
// data length.
constexpr size_t kSmallestRecord = 11;
// A name on the wire, length bytes and the final zero included.
constexpr size_t kMaxWireName = 255;

uint16_t read16(const unsigned char* p) noexcept {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A character that may stand in a host name of a host list: letters,
// digits, '-' and '_' (seen in service names). Anything else (spaces,
// colons, control bytes, dots inside a label) is refused.
bool is_host_character(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

class Reader {
 public:
  Reader(const unsigned char* msg, size_t length) noexcept : msg_(msg), length_(length) {}

  // Reads the name at *pos, advancing *pos past it in the message (a
  // pointer ends the name where it stands). When text is not null the
  // name is written there in text form (at most 254 bytes and the final
  // zero); a label with characters outside host names is then refused.
  bool name(size_t* pos, char* text) const noexcept {
    size_t at = *pos;
    size_t wire = 0;   // bytes of the expanded name on the wire
    size_t out = 0;
    bool jumped = false;
    // Every pointer must point before the place it was read from, so that
    // a name cannot lead back into itself.
    size_t limit = at;
    for (;;) {
      if (at >= length_) return false;
      const unsigned char len = msg_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= length_) return false;
        const size_t target = static_cast<size_t>(((len & 0x3F) << 8) | msg_[at + 1]);
        if (target >= limit) return false;
        if (!jumped) *pos = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the reserved label types
      wire += 1 + len;
      if (wire > kMaxWireName) return false;
      if (len == 0) break;
      if (at + 1 + len > length_) return false;
      if (text != nullptr) {
        if (out != 0) text[out++] = '.';
        for (size_t i = 0; i < len; ++i) {
          const unsigned char c = msg_[at + 1 + i];
          if (!is_host_character(c)) return false;
          text[out++] = static_cast<char>(c);
        }
      }
      at += 1 + len;
    }
    if (!jumped) *pos = at + 1;
    if (text != nullptr) text[out] = '\0';
    return true;
  }

 private:
  const unsigned char* msg_;
  size_t length_;
};

}  // namespace

SrvAnswerStatus parse_srv_answer(const unsigned char* msg, size_t length, SrvRecord** records,
                                 size_t* count) noexcept {
  *records = nullptr;
  *count = 0;
  if (msg == nullptr || length < kHeaderSize) return SrvAnswerStatus::kMalformed;
  const bool is_response = (msg[2] & 0x80) != 0;
  const unsigned rcode = msg[3] & 0x0F;
  const size_t questions = read16(msg + 4);
  const size_t answers = read16(msg + 6);
  if (!is_response) return SrvAnswerStatus::kMalformed;
  if (rcode == kRcodeNameError) return SrvAnswerStatus::kNoRecords;
  if (rcode != 0) return SrvAnswerStatus::kMalformed;
  // Each record takes room: a count the message cannot hold is a lie.
  if (answers > (length - kHeaderSize) / kSmallestRecord) return SrvAnswerStatus::kMalformed;
  const Reader reader(msg, length);
  size_t pos = kHeaderSize;
  for (size_t i = 0; i < questions; ++i) {
    if (!reader.name(&pos, nullptr) || pos + 4 > length) return SrvAnswerStatus::kMalformed;
    pos += 4;
  }
  if (answers == 0) return SrvAnswerStatus::kNoRecords;
  auto* out = static_cast<SrvRecord*>(mem_alloc(answers * sizeof(SrvRecord)));
  if (out == nullptr) return SrvAnswerStatus::kNoMemory;
  size_t n = 0;
  for (size_t i = 0; i < answers; ++i) {
    if (!reader.name(&pos, nullptr) || pos + 10 > length) break;
    const uint16_t type = read16(msg + pos);
    const uint16_t klass = read16(msg + pos + 2);
    const size_t data_length = read16(msg + pos + 8);
    pos += 10;
    if (pos + data_length > length) break;
    const size_t data_end = pos + data_length;
    if (type == kTypeSrv && klass == kClassInternet) {
      if (data_length < 7) break;
      SrvRecord& r = out[n];
      r.priority = read16(msg + pos);
      r.weight = read16(msg + pos + 2);
      r.port = read16(msg + pos + 4);
      size_t target = pos + 6;
      // The target must lie inside the record's data (a pointer in it may
      // lead anywhere earlier in the message).
      if (!Reader(msg, data_end).name(&target, r.target) || target != data_end) break;
      if (r.port == 0 && r.target[0] != '\0') break;
      ++n;
    }
    pos = data_end;
    if (i + 1 == answers) {
      // Every record was read: the answer is sound.
      if (n == 0) {
        mem_free(out);
        return SrvAnswerStatus::kNoRecords;
      }
      *records = out;
      *count = n;
      return SrvAnswerStatus::kRecords;
    }
  }
  mem_free(out);
  return SrvAnswerStatus::kMalformed;
}

}  // namespace almanac
