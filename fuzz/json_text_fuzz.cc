// Round trip of almanac-search's JSON strings: arbitrary bytes written
// with json_append_text come back unchanged when the JSON is read, the
// JSON itself is valid UTF-8 without raw control characters, and base64
// is chosen exactly for bytes that are not valid UTF-8 (or when asked).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_writer.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  std::abort();
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  std::abort();
}

// Reads back a JSON string as json_append_string writes it.
std::string read_string(const std::string& json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
  std::string out;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    char c = json[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) std::abort();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = json[++i];
    if (e == '"' || e == '\\') {
      out.push_back(e);
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'u' && json.compare(i + 1, 2, "00") == 0) {
      out.push_back(static_cast<char>(hex(json[i + 3]) * 16 + hex(json[i + 4])));
      i += 4;
    } else {
      std::abort();
    }
  }
  return out;
}

std::string read_base64(const std::string& json) {
  const std::string head = "{\"base64\":\"";
  if (json.compare(0, head.size(), head) != 0 || json.compare(json.size() - 2, 2, "\"}") != 0)
    std::abort();
  std::string text = json.substr(head.size(), json.size() - head.size() - 2);
  if (text.size() % 4 != 0) std::abort();
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        ++pad;
        v <<= 6;
      } else {
        if (pad > 0) std::abort();
        v = (v << 6) | static_cast<unsigned>(base64_value(c));
      }
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses binary; the rest is the value.
  bool binary = (data[0] & 1) != 0;
  std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string json;
  almanac_tools::json_append_text(&json, value.data(), value.size(), binary);
  if (!almanac_tools::utf8_valid(json.data(), json.size())) std::abort();
  bool as_base64 = json[0] == '{';
  if (as_base64 != (binary || !almanac_tools::utf8_valid(value.data(), value.size()))) std::abort();
  if ((as_base64 ? read_base64(json) : read_string(json)) != value) std::abort();
  return 0;
}
