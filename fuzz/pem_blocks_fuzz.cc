// Reads arbitrary text as a PEM file and walks its blocks of a few labels.
// Each block found must lie inside the text, start with its BEGIN line and
// end with its END line, and the walk must move forward every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tls/schannel/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace almanac::tls_schannel;
  std::vector<char> text(data, data + size);
  const char* t = text.empty() ? "" : text.data();
  for (const char* label : {"CERTIFICATE", "PRIVATE KEY", "RSA PRIVATE KEY"}) {
    const std::string begin = std::string("-----BEGIN ") + label + "-----";
    const std::string end = std::string("-----END ") + label + "-----";
    size_t position = 0;
    PemBlock block;
    while (next_pem_block(t, text.size(), label, &position, &block)) {
      if (block.text < t || block.text + block.size > t + text.size() ||
          block.size < begin.size() + end.size() ||
          std::memcmp(block.text, begin.data(), begin.size()) != 0 ||
          std::memcmp(block.text + block.size - end.size(), end.data(), end.size()) != 0 ||
          position != static_cast<size_t>(block.text + block.size - t)) {
        std::abort();
      }
    }
  }
  return 0;
}
